// Sending: the send queue, the multipart parts written on an accepted socket, the POST
// channel of the originating side, and each transaction's encoding for its peer.
#include "transaction_transport.h"

#include "common/api/wm_protocol_constants.h"

#include "transaction_transport_internal.h"

#include "common/http/wm_stream_socket.h"
#include "common/log/wm_url_helper.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace ec2 {

using detail::logTransport;

namespace {

const char* const kForwardEventsPath = "/ec2/forward_events";

// Copies the bytes into the buffer's own room: QByteArray::append of a whole array into
// an empty one adopts that array instead, and the room reserved beforehand is lost.
void appendBytes(QByteArray* out, const QByteArray& bytes)
{
    out->append(bytes.constData(), bytes.size());
}

int decimalDigits(int value)
{
    int digits = 1;
    for (; value >= 10; value /= 10)
        ++digits;
    return digits;
}

// A write buffer is kept for the next write up to this size: one write's worth and the
// part that crossed the mark.
constexpr int kMaxReusedWriteBytes = WmTransactionTransport::kMaxSocketWriteBytes + WmTransactionTransport::kMaxSocketWriteBytes / 4;

// About the bytes of a part's link proof line: name, counter, MAC and the names it covers.
constexpr int kLinkMacLineBytes = 160;

} // namespace

qint64 WmTransactionTransport::peerReadsBytes() const
{
    const bool toClient =
        m_localPeer.peerType == Wm::PeerType::server && m_remotePeer.peerType != Wm::PeerType::server;
    return toClient ? maxInitialDataBytes() : maxTransactionBytes();
}

bool WmTransactionTransport::addData(QByteArray data)
{
    const qint64 bound = peerReadsBytes();
    if (data.size() > bound)
    {
        // The peer would end the connection over it, and a sync would offer it again.
        logTransport(WmLog::Warning, QStringLiteral("A transaction of %1 bytes not sent to peer %2: it reads at most %3")
            .arg(data.size()).arg(remotePeerText()).arg(bound));
        return false;
    }
    QMutexLocker lock(&m_mutex);
    if (m_state == Closed || m_state == Error)
        return true; // the host is taking the connection down; nothing will be sent
    DataToSend entry;
    entry.sourceData = m_base64Mode ? WmSizedData::encode(data) : std::move(data);
    if (!admitNonSafe(&entry, entry.sourceData.size()))
        return true; // ended: the host takes the connection down
    m_dataToSend.push_back(std::move(entry));
    if (m_dataToSend.size() == 1)
        serializeAndSendNextDataBuffer();
    return true;
}

bool WmTransactionTransport::admitNonSafe(DataToSend* entry, qint64 bytes)
{
    m_peakQueuedBytes = std::max(m_peakQueuedBytes, m_queuedBytes + m_answerBytes + bytes);
    if (m_answering && m_answerPasses)
    {
        entry->answerBytes = bytes;
        m_answerBytes += bytes;
        return true;
    }
    const qint64 bound = maxQueuedBytes();
    if (m_queuedBytes == 0 || m_queuedBytes + bytes <= bound)
    {
        entry->boundedBytes = bytes;
        m_queuedBytes += bytes;
        return true;
    }
    m_endReason = WmPeerLinkFailure{WmPeerLinkFailure::Kind::notReading,
        QStringLiteral("%1 bytes waited for it, more than the %2 one connection may hold")
            .arg(m_queuedBytes + bytes).arg(bound)};
    // What waits behind the write in flight goes at once: the memory is what the bound is for.
    if (m_dataToSend.size() > 1)
        m_dataToSend.erase(m_dataToSend.begin() + 1, m_dataToSend.end());
    m_queuedBytes = m_dataToSend.empty() ? 0 : m_dataToSend.front().boundedBytes;
    m_answerBytes = m_dataToSend.empty() ? 0 : m_dataToSend.front().answerBytes;
    setStateNoLock(Error);
    return false;
}

void WmTransactionTransport::absorbCountsNonSafe(size_t target, size_t end)
{
    DataToSend& into = m_dataToSend[target];
    for (size_t i = target + 1; i < end; ++i)
    {
        into.boundedBytes += m_dataToSend[i].boundedBytes;
        into.answerBytes += m_dataToSend[i].answerBytes;
    }
}

void WmTransactionTransport::popFrontNonSafe()
{
    m_queuedBytes -= m_dataToSend.front().boundedBytes;
    m_answerBytes -= m_dataToSend.front().answerBytes;
    m_dataToSend.pop_front();
}

WmTransactionTransport::QueuedAnswer::QueuedAnswer(WmTransactionTransport* transport): m_transport(transport)
{
    QMutexLocker lock(&m_transport->m_mutex);
    m_transport->m_answering = true;
    m_transport->m_answerPasses = m_transport->m_answerBytes == 0;
}

WmTransactionTransport::QueuedAnswer::~QueuedAnswer()
{
    QMutexLocker lock(&m_transport->m_mutex);
    m_transport->m_answering = false;
}

namespace {

// At least the encoded size of the header: an id is 22 bytes, every other piece (the
// brackets, two counts, three integers) at most 128 together.
qint64 maxEncodedHeaderBytes(const WmTransactionTransportHeader& header)
{
    return 128 + 22 * (qint64(header.processedPeers.size()) + header.dstPeers.size() + 2);
}

} // namespace

bool WmTransactionTransport::addUbjsonFrame(const QByteArray& serializedTran, WmTransactionTransportHeader header)
{
    // Side by side only where the parts are written (the POST channel takes whole buffers)
    // and where the frame surely fits what the peer reads: anything else gets its frame
    // now and the exact check of addData. Side by side, the transaction's bytes are the
    // ones every other queue holds too: a stalled stream keeps no copy of its own.
    const qint64 bytes = serializedTran.size() + maxEncodedHeaderBytes(header);
    if (m_peerRole != prAccepting || bytes > peerReadsBytes())
        return addData(WmUbjsonTransactionSerializer::serializedTransactionWithHeader(serializedTran, header));
    QMutexLocker lock(&m_mutex);
    if (m_state == Closed || m_state == Error)
        return true; // the host is taking the connection down; nothing will be sent
    DataToSend entry;
    entry.sourceData = serializedTran;
    entry.frameHeader = std::move(header);
    if (!admitNonSafe(&entry, bytes))
        return true; // ended: the host takes the connection down
    m_dataToSend.push_back(std::move(entry));
    if (m_dataToSend.size() == 1)
        serializeAndSendNextDataBuffer();
    return true;
}

void WmTransactionTransport::buildFrameNonSafe(DataToSend* entry) const
{
    if (!entry->frameHeader)
        return;
    const QByteArray frame =
        WmUbjsonTransactionSerializer::serializedTransactionWithHeader(entry->sourceData, *entry->frameHeader);
    entry->sourceData = m_base64Mode ? WmSizedData::encode(frame) : frame;
    entry->frameHeader.reset();
}

void WmTransactionTransport::aggregateOutgoingTransactionsNonSafe(size_t target)
{
    // By index: erasing inside a deque invalidates every reference into it.
    if (target >= m_dataToSend.size())
        return;
    qint64 total = m_dataToSend[target].sourceData.size();
    size_t end = target + 1;
    while (end < m_dataToSend.size() && !m_dataToSend[end].sourceData.isEmpty()
        && total + m_dataToSend[end].sourceData.size() <= kMaxMergedBytes)
    {
        total += m_dataToSend[end].sourceData.size();
        ++end;
    }
    if (end == target + 1)
        return;
    absorbCountsNonSafe(target, end);
    // One allocation of the final size: appending to a growing buffer reallocates it
    // over and over, which cost more than the socket writes themselves.
    QByteArray merged;
    merged.reserve(int(total));
    for (size_t i = target; i < end; ++i)
        appendBytes(&merged, m_dataToSend[i].sourceData);
    m_dataToSend[target].sourceData = std::move(merged);
    m_dataToSend.erase(m_dataToSend.begin() + qptrdiff(target + 1), m_dataToSend.begin() + qptrdiff(end));
}

void WmTransactionTransport::serializeAndSendNextDataBuffer()
{
    WM_ASSERT(!m_dataToSend.empty());
    const QByteArray contentType = m_base64Mode
        ? QByteArray("application/text")
        : Wm::serializationFormatToHttpContentType(m_remotePeer.dataFormat);
    if (m_peerRole == prAccepting)
        encodeAcceptingWriteNonSafe(contentType);
    else if (!m_dataToSend.front().encoded)
        encodePostBodyNonSafe();
    const DataToSend& front = m_dataToSend.front();
    if (WmLog::enabled(WmLog::MainChannel, WmLog::Verbose))
    {
        WmLog::write(WmLog::MainChannel, WmLog::Verbose, QStringLiteral("Sending data buffer (%1 bytes) to the peer %2")
            .arg(front.encodedSourceData.size()).arg(remotePeerText()));
    }

    if (m_outgoingDataSocket)
    {
        m_outgoingDataSocket->sendAsync(front.encodedSourceData,
            [this](int error, qint64 bytes) { onDataSent(error, bytes); });
        return;
    }
    if (m_peerRole == prAccepting)
    {
        logTransport(WmLog::Warning, QStringLiteral("Error sending data to peer %1. %2. Disconnecting...")
            .arg(remotePeerText(), wmSystemErrorText(ENOTCONN)));
        setStateNoLock(Error);
        return;
    }
    sendViaPost(contentType);
}

void WmTransactionTransport::encodeAcceptingWriteNonSafe(const QByteArray& contentType)
{
    if (m_dataToSend.front().encoded)
        return;
    if (!m_base64Mode && !m_gzipParts && m_sendingHeaderHandlers.empty() && !m_sendMac.isActive()
        && zr_http::isValidHeader("Content-Type", contentType))
    {
        encodePlainPartsNonSafe(contentType);
        return;
    }
    // The parts queued behind the front leave in the same socket write, each framed as a
    // part of its own (in base64 mode each part first absorbs the records queued behind
    // it, up to 131072 bytes, as the front does): the stream is the same, and a burst
    // costs a few large writes instead of a write, a completion and a wake-up per
    // transaction.
    //
    // Under the mutex only what must be: which entries leave, the header lines of their
    // parts (the before-sending handlers run here) and their bytes, moved out. Copying,
    // base64 and gzip run without it, so that the bus queueing the next transactions
    // does not wait for them. Nothing else starts a write meanwhile: the front stays
    // queued, marked encoded, until its bytes are in.
    // A part of a link with a proof keeps its headers and its place in the count: the proof
    // covers the body as it goes out, which is made without the mutex.
    struct Part
    {
        std::vector<QByteArray> records;
        qint64 rawBytes = 0;
        QByteArray headerLines;
        zr_http::HttpHeaders proofHeaders;
        quint64 macCounter = 0;
    };
    std::vector<Part> parts;
    qint64 total = 0;
    size_t next = 0;
    const int delimiterBytes = 4 + int(qstrlen(TUNNEL_MULTIPART_BOUNDARY)) + 2;
    while (next < m_dataToSend.size() && (parts.empty() || total < kMaxSocketWriteBytes))
    {
        // Queued side by side: framed here, as each is taken.
        buildFrameNonSafe(&m_dataToSend[next]);
        Part part;
        part.rawBytes = m_dataToSend[next].sourceData.size();
        part.records.push_back(std::move(m_dataToSend[next].sourceData));
        ++next;
        while (m_base64Mode && next < m_dataToSend.size() && !m_dataToSend[next].sourceData.isEmpty())
        {
            buildFrameNonSafe(&m_dataToSend[next]);
            if (part.rawBytes + m_dataToSend[next].sourceData.size() > kMaxMergedBytes)
                break;
            part.rawBytes += m_dataToSend[next].sourceData.size();
            part.records.push_back(std::move(m_dataToSend[next].sourceData));
            ++next;
        }
        const qint64 bodyBytes = m_base64Mode ? (part.rawBytes + 2) / 3 * 4 : part.rawBytes;
        if (m_sendMac.isActive())
        {
            zr_http::insertHeader(&part.proofHeaders, "Content-Type", contentType);
            zr_http::insertHeader(&part.proofHeaders, "Content-Length", QByteArray::number(bodyBytes));
            addHttpChunkExtensions(&part.proofHeaders);
            part.macCounter = m_sendMac.takeCounter();
            total += delimiterBytes + zr_http::serializeHeaders(part.proofHeaders).size() + kLinkMacLineBytes + 2
                + bodyBytes;
        }
        else
        {
            part.headerLines = partHeaderLinesNonSafe(bodyBytes, contentType);
            total += delimiterBytes + part.headerLines.size() + 2 + bodyBytes;
        }
        parts.push_back(std::move(part));
    }
    m_dataToSend.front().encoded = true;
    absorbCountsNonSafe(0, next);
    if (next > 1)
        m_dataToSend.erase(m_dataToSend.begin() + 1, m_dataToSend.begin() + qptrdiff(next));

    m_mutex.unlock();
    QByteArray out;
    out.reserve(int(total));
    for (const Part& part: parts)
        appendPart(&out, part.records, part.rawBytes, part.headerLines, part.proofHeaders, part.macCounter);
    m_mutex.lock();
    m_dataToSend.front().encodedSourceData = std::move(out);
}

void WmTransactionTransport::encodePlainPartsNonSafe(const QByteArray& contentType)
{
    // The common case of a stream to a peer: each queued transaction a part of its own,
    // with no headers but the two. The same bytes as the general path, without its
    // per-part lists and header texts: a burst of small transactions made a few
    // allocations per part there, which cost more than the bytes themselves. Under the
    // mutex only the entries are moved out; the write is assembled without it, a UBJSON
    // frame's header encoded straight into it beside the cached transaction bytes.
    static const QByteArray delimiter = QByteArray("\r\n--") + TUNNEL_MULTIPART_BOUNDARY + "\r\n";
    constexpr char kLength[] = "Content-Length: ";
    constexpr char kType[] = "\r\nContent-Type: ";
    const int fixedBytes = delimiter.size() + int(sizeof(kLength) - 1) + int(sizeof(kType) - 1) + contentType.size() + 4;
    std::vector<DataToSend> entries = std::move(m_sendScratch);
    entries.clear();
    qint64 total = 0; // at least the write's size: a header's size is known once encoded
    size_t next = 0;
    for (; next < m_dataToSend.size() && (next == 0 || total < kMaxSocketWriteBytes); ++next)
    {
        DataToSend& entry = m_dataToSend[next];
        const qint64 headerBytes = entry.frameHeader ? maxEncodedHeaderBytes(*entry.frameHeader) : 0;
        total += fixedBytes + decimalDigits(int(entry.sourceData.size() + headerBytes)) + headerBytes
            + entry.sourceData.size();
        entries.push_back(std::move(entry));
    }
    m_dataToSend.front().encoded = true;
    absorbCountsNonSafe(0, next);
    if (next > 1)
        m_dataToSend.erase(m_dataToSend.begin() + 1, m_dataToSend.begin() + qptrdiff(next));
    // Two write buffers take turns: while one is on the socket the other is filled. A
    // buffer nobody else holds any more is filled again in place: a fresh one of this
    // size is new memory every time, and faulting its pages in cost as much as the copy.
    QByteArray out = std::move(m_writeBuffers[m_nextWriteBuffer]);
    const size_t bufferIndex = m_nextWriteBuffer;
    m_nextWriteBuffer = (m_nextWriteBuffer + 1) % m_writeBuffers.size();

    m_mutex.unlock();
    if (!out.isDetached() || out.capacity() < total)
    {
        out = QByteArray();
        out.reserve(int(std::max<qint64>(total, kMaxReusedWriteBytes)));
    }
    out.resize(int(total));
    char* cursor = out.data();
    const auto put = [&cursor](const char* bytes, size_t size)
        {
            std::memcpy(cursor, bytes, size);
            cursor += size;
        };
    QByteArray header;
    header.reserve(1024); // kept by resize(0): one allocation for the whole write
    for (const DataToSend& entry: entries)
    {
        header.resize(0);
        if (entry.frameHeader)
        {
            WmUbjsonWriter<QByteArray> writer(&header);
            WmUbjson::write(&writer, *entry.frameHeader);
        }
        const int bodyBytes = header.size() + entry.sourceData.size();
        const qint64 partBytes = fixedBytes + decimalDigits(bodyBytes) + bodyBytes;
        const qint64 written = cursor - out.constData();
        if (written + partBytes > out.size())
        {
            // Only if a header outgrew its estimate: the write grows, nothing is cut.
            out.resize(int(written + partBytes));
            cursor = out.data() + written;
        }
        put(delimiter.constData(), size_t(delimiter.size()));
        put(kLength, sizeof(kLength) - 1);
        cursor = std::to_chars(cursor, cursor + decimalDigits(bodyBytes), bodyBytes).ptr;
        put(kType, sizeof(kType) - 1);
        put(contentType.constData(), size_t(contentType.size()));
        put("\r\n\r\n", 4);
        put(header.constData(), size_t(header.size()));
        put(entry.sourceData.constData(), size_t(entry.sourceData.size()));
    }
    out.resize(int(cursor - out.constData()));
    entries.clear(); // released before the mutex is taken again
    m_mutex.lock();
    m_sendScratch = std::move(entries);
    if (out.capacity() <= kMaxReusedWriteBytes)
        m_writeBuffers[bufferIndex] = out;
    m_dataToSend.front().encodedSourceData = std::move(out);
}

QByteArray WmTransactionTransport::partHeaderLinesNonSafe(qint64 bodyBytes, const QByteArray& contentType)
{
    if (m_sendingHeaderHandlers.empty() && zr_http::isValidHeader("Content-Type", contentType))
    {
        // What serializeHeaders writes for these two, in the header map's order.
        QByteArray lines;
        lines.reserve(48 + contentType.size());
        lines.append("Content-Length: ");
        appendBytes(&lines, QByteArray::number(bodyBytes));
        lines.append("\r\nContent-Type: ");
        appendBytes(&lines, contentType);
        lines.append("\r\n");
        return lines;
    }
    zr_http::HttpHeaders headers;
    zr_http::insertHeader(&headers, "Content-Type", contentType);
    zr_http::insertHeader(&headers, "Content-Length", QByteArray::number(bodyBytes));
    addHttpChunkExtensions(&headers);
    return zr_http::serializeHeaders(headers);
}

// Runs without the mutex: reads only what is fixed at construction.
void WmTransactionTransport::appendPart(QByteArray* out, const std::vector<QByteArray>& records, qint64 rawBytes,
    const QByteArray& headerLines, const zr_http::HttpHeaders& proofHeaders, quint64 macCounter) const
{
    static const QByteArray delimiter = QByteArray("\r\n--") + TUNNEL_MULTIPART_BOUNDARY + "\r\n";
    QByteArray body;
    if (records.size() == 1)
    {
        body = records.front();
    }
    else
    {
        body.reserve(int(rawBytes));
        for (const QByteArray& record: records)
            appendBytes(&body, record);
    }
    if (m_base64Mode)
        body = body.toBase64();
    QByteArray provedLines;
    if (macCounter)
    {
        zr_http::HttpHeaders headers = proofHeaders;
        zr_http::insertHeader(&headers, Wm::LINK_MAC_HEADER_NAME,
            m_sendMac.sign(macCounter, coveredNames(headers), headers, body));
        provedLines = zr_http::serializeHeaders(headers);
    }
    const QByteArray& lines = macCounter ? provedLines : headerLines;
    QByteArray plain;
    QByteArray* target = out;
    if (m_gzipParts)
    {
        plain.reserve(delimiter.size() + lines.size() + 2 + body.size());
        target = &plain;
    }
    appendBytes(target, delimiter);
    appendBytes(target, lines);
    target->append("\r\n", 2);
    appendBytes(target, body);
    if (m_gzipParts)
        appendBytes(out, WmGzip::compress(plain));
}

void WmTransactionTransport::encodePostBodyNonSafe()
{
    // In base64 mode the front absorbs the records queued behind it, then becomes text.
    if (m_base64Mode)
    {
        aggregateOutgoingTransactionsNonSafe(0);
        m_dataToSend.front().sourceData = m_dataToSend.front().sourceData.toBase64();
    }
    m_dataToSend.front().encodedSourceData = m_dataToSend.front().sourceData;
    m_dataToSend.front().encoded = true;
}

void WmTransactionTransport::onDataSent(int error, qint64 /*bytes*/)
{
    QMutexLocker lock(&m_mutex);
    if (m_dataToSend.empty())
        return;
    if (error)
    {
        logTransport(WmLog::Warning, QStringLiteral("Failed to send %1 bytes to %2. %3")
            .arg(m_dataToSend.front().encodedSourceData.size()).arg(remotePeerText(), wmSystemErrorText(error)));
        popFrontNonSafe();
        setStateNoLock(Error);
        return;
    }
    popFrontNonSafe();
    if (m_dataToSend.empty())
    {
        // An idle link keeps no write memory.
        m_writeBuffers = {};
        return;
    }
    if (m_state != Closed && m_state != Error)
        serializeAndSendNextDataBuffer();
}

void WmTransactionTransport::sendViaPost(const QByteArray& contentType)
{
    if (!m_outgoingTranClient)
    {
        m_outgoingTranClient = zr_http::AsyncHttpClient::create();
        m_outgoingTranClient->setSendTimeoutMs(kSocketTimeoutMs);
        m_outgoingTranClient->setResponseReadTimeoutMs(kSocketTimeoutMs);
        m_outgoingTranClient->addAdditionalHeader(Wm::EC2_CONNECTION_GUID_HEADER_NAME, m_connectionGuid.toByteArray());
        m_outgoingTranClient->addAdditionalHeader(Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME,
            ConnectionType::toString(ConnectionType::outgoing));
        if (m_base64Mode)
            m_outgoingTranClient->addAdditionalHeader(Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME, "true");
        connect(m_outgoingTranClient.get(), &zr_http::AsyncHttpClient::done, this,
            [this](zr_http::AsyncHttpClientPtr c) { postTransactionDone(c); }, Qt::DirectConnection);
        fillAuthInfo(m_outgoingTranClient, m_postAuthByKey, m_credentials);
        m_forwardUrl = m_remoteAddr;
        m_forwardUrl.setPath(QLatin1String(kForwardEventsPath));
        m_forwardUrl.setQuery(QString());
    }
    zr_http::HttpHeaders extensions;
    addHttpChunkExtensions(&extensions);
    for (const auto& [name, value]: extensions)
        m_outgoingTranClient->removeAdditionalHeader(name);
    for (const auto& [name, value]: extensions)
        m_outgoingTranClient->addAdditionalHeader(name, value);
    m_outgoingTranClient->removeAdditionalHeader(Wm::LINK_MAC_HEADER_NAME);
    if (m_sendMac.isActive())
    {
        // The proof covers what the receiver reads of the POST: its type, the base64 flag,
        // the handlers' headers and the body. A retry after a 401 sends the same proof.
        zr_http::HttpHeaders covered = extensions;
        zr_http::insertHeader(&covered, "Content-Type", contentType);
        if (m_base64Mode)
            zr_http::insertHeader(&covered, Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME, "true");
        m_outgoingTranClient->addAdditionalHeader(Wm::LINK_MAC_HEADER_NAME, m_sendMac.sign(m_sendMac.takeCounter(),
            coveredNames(covered), covered, m_dataToSend.front().encodedSourceData));
    }

    m_postContentType = contentType;
    if (!m_outgoingTranClient->doPost(generatePostTranUrl(), contentType, m_dataToSend.front().encodedSourceData))
    {
        logTransport(WmLog::Warning, QStringLiteral("Failed to initiate POST transaction request to %1. %2")
            .arg(WmUrlHelper::toLogString(m_forwardUrl), wmSystemErrorText(EINVAL)));
        setStateNoLock(Error);
    }
}

QUrl WmTransactionTransport::generatePostTranUrl()
{
    QUrl url = m_forwardUrl;
    url.setPath(QStringLiteral("%1/%2").arg(QLatin1String(kForwardEventsPath)).arg(++m_postCounter));
    return url;
}

void WmTransactionTransport::postTransactionDone(const zr_http::AsyncHttpClientPtr& client)
{
    // The client stays ours whatever the outcome: the destructor's pleaseStopSync must find
    // it to wait for this handler.
    QMutexLocker lock(&m_mutex);
    if (client != m_outgoingTranClient || m_dataToSend.empty())
        return;
    const zr_http::Response* response = client->response();
    if (client->failed() || !response)
    {
        logTransport(WmLog::Warning, QStringLiteral("Unknown network error posting transaction to %1")
            .arg(WmUrlHelper::toLogString(m_forwardUrl)));
        setStateNoLock(Error);
        return;
    }
    const int statusCode = response->statusCode;
    if (statusCode == zr_http::StatusCode::unauthorized && m_postAuthByKey)
    {
        logTransport(WmLog::Verbose, QStringLiteral("Failed to authenticate on peer %1 by key. Retrying using admin credentials...")
            .arg(WmUrlHelper::toLogString(m_forwardUrl)));
        m_postAuthByKey = false;
        fillAuthInfo(client, false, m_credentials);
        if (!client->doPost(m_forwardUrl, m_postContentType, m_dataToSend.front().encodedSourceData))
        {
            logTransport(WmLog::Warning, QStringLiteral("Failed (2) to initiate POST transaction request to %1. %2")
                .arg(WmUrlHelper::toLogString(m_forwardUrl), wmSystemErrorText(EINVAL)));
            setStateNoLock(Error);
        }
        return;
    }
    if (statusCode == zr_http::StatusCode::ok)
    {
        // Taken only from the peer that proves it holds the credentials: anybody else's 200
        // would drop a transaction the peer never got.
        const zr_http::ServerProof proof = client->serverProof();
        if (proof != zr_http::ServerProof::valid)
        {
            logTransport(WmLog::Warning, QStringLiteral("The answer of %1 to a posted transaction does not prove it "
                "comes from peer %2. Disconnecting...").arg(WmUrlHelper::toLogString(m_forwardUrl), remotePeerText()));
            if (m_linkFailure.kind == WmPeerLinkFailure::Kind::none)
                m_linkFailure = unproved(statusCode, proof);
            setStateNoLock(Error);
            return;
        }
        popFrontNonSafe();
        if (!m_dataToSend.empty() && m_state != Closed && m_state != Error)
            serializeAndSendNextDataBuffer();
        return;
    }
    logTransport(WmLog::Warning, QStringLiteral("Server %1 returned %2 (%3) response while posting transaction")
        .arg(WmUrlHelper::toLogString(m_forwardUrl)).arg(statusCode).arg(QString::fromLatin1(response->reasonPhrase)));
    setStateNoLock(Error);
}

bool WmTransactionTransport::hasUnsendData() const
{
    QMutexLocker lock(&m_mutex);
    return !m_dataToSend.empty();
}

// ---------------------------------------------------------------------------------------
// Encoding

WmTransactionTransportHeader WmTransactionTransport::prepareHeader(const WmTransactionTransportHeader& header) const
{
    WmTransactionTransportHeader copy = header;
    WM_ASSERT(copy.processedPeers.contains(m_localPeer.id));
    copy.fillSequence();
    return copy;
}

bool WmTransactionTransport::sendSerializedTransaction(Wm::SerializationFormat format, const QByteArray& serializedTran,
    const WmTransactionTransportHeader& header)
{
    if (format != m_remotePeer.dataFormat)
        return false;
    WmTransactionTransportHeader copy = prepareHeader(header);
    switch (m_remotePeer.dataFormat)
    {
        case Wm::SerializationFormat::json:
            addData(serializedTran + "\r\n");
            return true;
        case Wm::SerializationFormat::ubjson:
            if (WmLog::enabled(WmLog::TransactionChannel, WmLog::Debug))
            {
                WmAbstractTransaction envelope;
                WmUbjsonReader<QByteArray> reader(serializedTran.constData(), serializedTran.size());
                WmUbjson::read(&reader, &envelope);
                WmLog::write(WmLog::TransactionChannel, WmLog::Debug, QStringLiteral("send direct transaction %1 to peer %2")
                    .arg(envelope.toString(), remotePeerText()));
            }
            break;
        default:
            qWarning() << "Client has requested data in the unsupported format" << int(m_remotePeer.dataFormat);
            break;
    }
    addUbjsonFrame(serializedTran, std::move(copy));
    return true;
}

bool WmTransactionTransport::skipTransactionForMobileClient(ApiCommand::Value command)
{
    switch (command)
    {
        case ApiCommand::saveResource:
        case ApiCommand::removeResource:
        case ApiCommand::setResourceStatus:
        case ApiCommand::setResourceParams:
        case ApiCommand::setResourceParam:
        case ApiCommand::saveCamera:
        case ApiCommand::saveCameras:
        case ApiCommand::removeCamera:
        case ApiCommand::getCameraHistoryItems:
        case ApiCommand::addCameraHistoryItem:
        case ApiCommand::saveCameraUserAttributes:
        case ApiCommand::getCamerasEx:
        case ApiCommand::saveStreamHub:
        case ApiCommand::removeStreamHub:
        case ApiCommand::saveServerUserAttributes:
        case ApiCommand::getStreamHubsEx:
        case ApiCommand::getUsers:
        case ApiCommand::saveUser:
        case ApiCommand::removeUser:
        case ApiCommand::getLayouts:
        case ApiCommand::saveLayout:
        case ApiCommand::saveLayouts:
        case ApiCommand::removeLayout:
            return false;
        default:
            return true;
    }
}

} // namespace ec2
