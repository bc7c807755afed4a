// Reception: reading the peer's stream or POSTed parts, decoding each transaction and the
// flow control that holds the read while too many wait to be processed.
#include "transaction_transport.h"

#include "common/api/wm_protocol_constants.h"

#include "transaction_transport_internal.h"

#include "common/http/wm_stream_socket.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMutexLocker>

#include <cerrno>

namespace ec2 {

using detail::isTrue;
using detail::logTransport;

// Turns bytes from a socket or POST bodies into gotTransaction signals and stops reading while too
// many transactions are unprocessed. Socket bytes go through onSomeBytesRead into the chain that
// fits the peer's role, while POSTs are decoded first and then checked against the link's proof.
// Leftover handshake bytes must be parsed with processExtraData before startListening, or newer
// bytes would overtake them. Each transaction raises m_postedTranCount and transactionProcessed
// lowers it, which restarts a held read and wakes waiting threads. Methods ending in NonSafe, and
// scheduleAsyncRead, expect m_mutex to be held.
void WmTransactionTransport::setExtraDataBuffer(const QByteArray& data)
{
    QMutexLocker lock(&m_mutex);
    // The assignment below replaces the buffer, so bytes still waiting in it would be lost from
    // the stream.
    WM_ASSERT(m_extraData.isEmpty());
    m_extraData = data;
}

void WmTransactionTransport::processExtraData()
{
    QMutexLocker lock(&m_mutex);
    if (m_extraData.isEmpty())
        return;
    const QByteArray data = m_extraData;
    m_extraData.clear();
    if (!processTransactionDataNonSafe(data))
    {
        logTransport(WmLog::Warning, QStringLiteral("Error processing incoming data (4) from peer %1. Disconnecting...")
            .arg(remotePeerText()));
        setStateNoLock(Error);
        return;
    }
    // The leftover bytes may already contain the end of the stream, and no later read would be
    // needed to see it.
    endIfStreamEndedNonSafe();
}

// A missing chain gives false just as a parse error does, and the callers answer both by setting
// Error.
bool WmTransactionTransport::processTransactionDataNonSafe(const QByteArray& data)
{
    if (m_peerRole == prAccepting)
        return m_requestChain && m_requestChain->processData(data);
    return m_inputChain && m_inputChain->processData(data);
}

// Returns true when it has ended the connection, so that the caller does not schedule another
// read.
bool WmTransactionTransport::endIfStreamEndedNonSafe()
{
    // A live stream has no end: a peer that closes it sends nothing more on this
    // connection, which would otherwise look alive (keep-alive POSTs still succeed) while
    // carrying nothing. It ends as a failed link does; the host makes a new one.
    if (!m_inputChain || !m_inputChain->isEof())
        return false;
    logTransport(WmLog::Warning, QStringLiteral("Peer %1 ended its transaction stream. Disconnecting...")
        .arg(remotePeerText()));
    setStateNoLock(Error);
    return true;
}

void WmTransactionTransport::startListening()
{
    QMutexLocker lock(&m_mutex);
    startListeningNonSafe();
}

void WmTransactionTransport::startListeningNonSafe()
{
    // One read at a time: two pending reads would both write into m_inputBuffer.
    if (!m_incomingDataSocket || m_readPending)
        return;
    // Tells transactionProcessed that reading has begun and may be resumed. Without it, a count
    // falling early would start a read before the host asked for one.
    m_listening = true;
    m_readTimer.restart();
    // Makes room for 4096 bytes beyond what is held, so an empty buffer gets 4096.
    m_inputBuffer.reserve(m_inputBuffer.size() + 4096);
    m_readPending = true;
    m_incomingDataSocket->readSomeAsync(&m_inputBuffer,
        [this](int error, qint64 bytes) { onSomeBytesRead(error, bytes); });
}

// Continues reading after a completed read or a pause. Unlike startListeningNonSafe it leaves
// m_listening alone.
void WmTransactionTransport::scheduleAsyncRead()
{
    if (!m_incomingDataSocket || m_readPending)
        return;
    m_inputBuffer.reserve(m_inputBuffer.size() + 4096);
    m_readPending = true;
    m_readTimer.restart();
    m_incomingDataSocket->readSomeAsync(&m_inputBuffer,
        [this](int error, qint64 bytes) { onSomeBytesRead(error, bytes); });
}

void WmTransactionTransport::onSomeBytesRead(int error, qint64 bytes)
{
    if (WmLog::enabled(WmLog::TransactionChannel, WmLog::Verbose))
    {
        logTransport(WmLog::Verbose, QStringLiteral("WmTransactionTransport::onSomeBytesRead. errorCode = %1, bytesRead = %2")
            .arg(error).arg(bytes));
    }
    QMutexLocker lock(&m_mutex);
    m_readPending = false;
    // The timer runs only while a read is pending. A pause caused by flow control therefore does
    // not count as silence in isHttpKeepAliveTimeout.
    m_readTimer.invalidate();
    // Zero bytes without an error is the peer's orderly close, and it ends the link as an error
    // does.
    if (error || bytes == 0)
    {
        if (error == ETIMEDOUT)
            logTransport(WmLog::Warning, QStringLiteral("Peer %1 timed out. Disconnecting...").arg(remotePeerText()));
        m_inputBuffer.clear();
        setStateNoLock(Error);
        return;
    }
    // The connection may have ended while the read was pending, in which case its bytes are
    // dropped unparsed.
    if (m_state == Closed || m_state == Error)
    {
        m_inputBuffer.clear();
        return;
    }
    // The copy shares the bytes, and clearing the member then leaves them intact here while the
    // buffer is empty for the next read.
    const QByteArray data = m_inputBuffer;
    m_inputBuffer.clear();
    if (!processTransactionDataNonSafe(data))
    {
        logTransport(WmLog::Warning, QStringLiteral("Error parsing data from peer %1. Disconnecting...").arg(remotePeerText()));
        setStateNoLock(Error);
        return;
    }
    if (endIfStreamEndedNonSafe())
        return;
    // A count equal to the limit still reads on; one above it leaves no read pending until
    // transactionProcessed brings the count back to the limit.
    if (m_state == ReadyForStreaming && m_postedTranCount <= kMaxUnprocessedTransactions)
        scheduleAsyncRead();
}

void WmTransactionTransport::setIncomingTransactionChannelSocket(std::shared_ptr<WmStreamSocket> socket,
    const zr_http::Request& /*request*/, const QByteArray& data)
{
    QMutexLocker lock(&m_mutex);
    // Only an accepting connection whose peer has no socket of its own to send on yet
    // takes one; a socket not kept here is refused by the handshake processor.
    if (!socket || m_peerRole != prAccepting || m_connectionType == ConnectionType::bidirectional
        || m_incomingDataSocket || m_state == Closed || m_state == Error)
    {
        logTransport(WmLog::Warning, QStringLiteral("Refused a second transaction socket from peer %1 on connection %2")
            .arg(remotePeerText(), m_connectionGuid.toString()));
        return;
    }
    m_incomingDataSocket = std::move(socket);
    if (m_state != ReadyForStreaming)
    {
        // Parsed, and read on, once the host has the connection streaming
        // (processExtraData, then startListening).
        m_extraData.append(data);
        return;
    }
    // These bytes arrived with the request that brought the socket, so they are parsed before
    // anything is read from it.
    if (!processTransactionDataNonSafe(data))
    {
        logTransport(WmLog::Warning, QStringLiteral("Error parsing incoming data (3) from peer %1. Disconnecting...")
            .arg(remotePeerText()));
        setStateNoLock(Error);
        return;
    }
    if (m_postedTranCount <= kMaxUnprocessedTransactions)
        startListeningNonSafe();
    else
        m_listening = true; // transactionProcessed starts the read
}

// Works on its arguments and the size setting without taking m_mutex, so a long decode does not
// hold up the connection.
WmTransactionTransport::PostedBody WmTransactionTransport::decodePost(const zr_http::HttpHeaders& headers,
    const QByteArray& body)
{
    PostedBody post;
    post.headers = headers;
    post.body = body;
    // Only a body whose base64 the link's proof covers is taken as base64 (receivedPost);
    // what the headers say is enough to do the work beforehand.
    if (isTrue(zr_http::getHeaderValue(headers, Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME)))
    {
        // The size is checked first, so an oversized body is not decoded at all. Too long and
        // malformed look the same to receivedPost: decodedValid is false.
        post.decodedValid = body.size() <= maxBase64WireBytes(maxTransactionBytes())
            && decodeBase64Strict(body, &post.decoded);
    }
    return post;
}

void WmTransactionTransport::receivedTransaction(const zr_http::HttpHeaders& headers, const QByteArray& body)
{
    receivedPost(decodePost(headers, body));
}

void WmTransactionTransport::receivedPost(const PostedBody& post)
{
    QMutexLocker lock(&m_mutex);
    if (m_state == Closed || m_state == Error)
        return;
    // Between servers only what the link's proof covers is read: the body, how it is
    // encoded and the handlers' headers.
    zr_http::HttpHeaders covered;
    // From here on the covered headers are used instead of the posted ones. If base64 is claimed
    // only by an uncovered header, the body is taken as it stands and the decoded copy is ignored.
    if (!checkLinkProofNonSafe(post.headers, post.body, &covered))
        return;
    processChunkExtensions(covered);
    const qint64 maxBytes = maxTransactionBytes();
    if (!isTrue(zr_http::getHeaderValue(covered, Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME)))
    {
        // A body of exactly maxBytes passes.
        if (post.body.size() > maxBytes)
        {
            logTransport(WmLog::Warning, QStringLiteral("Error parsing data (2) from peer %1. Disconnecting...").arg(remotePeerText()));
            setStateNoLock(Error);
            return;
        }
        // The result can be ignored, since a failed decode has already set Error.
        receivedTransactionNonSafe(post.body);
        return;
    }
    if (!post.decodedValid)
    {
        logTransport(WmLog::Warning, QStringLiteral("Error parsing data (2) from peer %1. Disconnecting...").arg(remotePeerText()));
        setStateNoLock(Error);
        return;
    }
    // Created on the first base64 POST and kept for later ones, with the size limit read at that
    // moment. One POST can hold several records, and each is passed on separately.
    if (!m_postedRecordSplitter)
    {
        m_postedRecordSplitter = std::make_unique<WmSizedDataDecoder>(maxBytes,
            [this](const QByteArray& record) { return receivedTransactionNonSafe(record); });
    }
    if (!m_postedRecordSplitter->processData(post.decoded))
    {
        logTransport(WmLog::Warning, QStringLiteral("Error parsing data (2) from peer %1. Disconnecting...").arg(remotePeerText()));
        setStateNoLock(Error);
    }
}

bool WmTransactionTransport::receivedTransactionNonSafe(const QByteArray& body)
{
    // Returns before the state check and the count, so an empty part neither fails nor takes up
    // room in the flow control.
    if (body.isEmpty())
        return true; // keep-alive
    // One buffer can hold several transactions. If an earlier one ended the connection, false
    // stops the parsing of the rest.
    if (m_state == Error || m_state == Closed)
        return false;
    WmTransactionTransportHeader header;
    QByteArray serializedTran;
    switch (m_remotePeer.dataFormat)
    {
        case Wm::SerializationFormat::ubjson:
            if (!WmUbjsonTransactionSerializer::deserializeTran(body.constData(), body.size(), header, serializedTran))
            {
                logTransport(WmLog::Warning, QStringLiteral("Error deserializing Ubjson data from peer %1. Disconnecting...")
                    .arg(remotePeerText()));
                setStateNoLock(Error);
                return false;
            }
            break;
        case Wm::SerializationFormat::json:
        {
            QJsonValue document;
            if (!QJson::parse(body, &document) || !document.isObject()
                || !QJson::deserialize(document.toObject().value(QStringLiteral("header")), &header))
            {
                logTransport(WmLog::Warning, QStringLiteral("Error deserializing JSON data from peer %1. Disconnecting...")
                    .arg(remotePeerText()));
                setStateNoLock(Error);
                return false;
            }
            // Only the header is decoded here; for JSON the whole document is passed on, header
            // included.
            serializedTran = body;
            break;
        }
        default:
            logTransport(WmLog::Warning, QStringLiteral("Received unkown format from peer %1. Disconnecting...").arg(remotePeerText()));
            setStateNoLock(Error);
            return false;
    }
    if (WmLog::enabled(WmLog::TransactionChannel, WmLog::Debug))
    {
        logTransport(WmLog::Debug, QStringLiteral("WmTransactionTransport::receivedTransactionNonSafe. Got transaction with seq %1 from %2")
            .arg(header.sequence).arg(remotePeerText()));
    }
    emit gotTransaction(m_remotePeer.dataFormat, serializedTran, header);
    // m_mutex is held from the signal to this line, so a transactionProcessed call on another
    // thread waits and cannot lower the count before it is raised.
    ++m_postedTranCount;
    return true;
}

void WmTransactionTransport::transactionProcessed()
{
    QMutexLocker lock(&m_mutex);
    --m_postedTranCount;
    // If the limit were 100, going from 102 to 101 would change nothing, and going from 101 to 100
    // would wake the waiters and resume the read.
    if (m_postedTranCount > kMaxUnprocessedTransactions)
        return;
    m_flowCondition.wakeAll();
    if (m_listening && !m_readPending && m_state == ReadyForStreaming)
        scheduleAsyncRead();
}

void WmTransactionTransport::waitForNewTransactionsReady(const std::function<void()>& beforeWait)
{
    QMutexLocker lock(&m_mutex);
    const auto mustWait = [this]()
        {
            // Waits while too much is unprocessed or streaming has not begun. Closed ends the wait
            // even when the count is still above the limit.
            return (m_postedTranCount > kMaxUnprocessedTransactions || m_state < ReadyForStreaming) && m_state != Closed;
        };
    if (!mustWait())
        return;
    ++m_flowWaiters;
    // Called only when a wait is really due, and with m_mutex held, so the callback must not wait
    // for another thread that needs this mutex.
    if (beforeWait)
        beforeWait();
    // wait() releases m_mutex while asleep and can return without cause, so the condition is
    // tested again each time. m_destroying lets the thread leave although the condition still
    // holds.
    while (mustWait() && !m_destroying)
        m_flowCondition.wait(&m_mutex);
    --m_flowWaiters;
    // Others on the same condition get to see the lowered waiter count.
    m_flowCondition.wakeAll();
}

} // namespace ec2
