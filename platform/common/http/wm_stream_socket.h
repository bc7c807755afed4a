// WmStreamSocket: one TCP connection, usable in two ways that must not be mixed at the
// same time in the same direction:
// - blocking calls (connect, recv, sendAll) for the one thread that serves or drives
//   the connection, each bounded by the socket's receive or send timeout;
// - asynchronous calls whose completions run in the socket's strand on the network I/O
//   threads.
// Shared ownership: whoever holds the last reference closes it (queued completions do
// not keep it open). shutdown() is callable from any thread and wakes every blocked and
// pending operation; that is how servers end blocked reads and writes.
//
// TLS (startTls) goes with the object: whoever takes the socket over (a transport from the
// HTTP layer) reads and writes through the same session, in either way of using it.
#pragma once

#include "wm_io_strand.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <memory>

class WmTlsContext;

// Failures of TLS connections, which lastError() reports beside the errno values.
namespace WmTlsError {
enum: int
{
    notTls = 0x7101,                // the peer spoke plain text to a TLS listener
    handshakeFailed = 0x7102,       // no TLS session came about (lastErrorText() says why)
    certificateRejected = 0x7103,   // the peer's certificate failed verification
};
} // namespace WmTlsError

struct WmSocketAddress
{
    QString address;
    quint16 port = 0;

    QString toString() const { return address + QLatin1Char(':') + QString::number(port); }
};

class WmStreamSocket: public std::enable_shared_from_this<WmStreamSocket>
{
public:
    // Error codes are errno values; 0 is success.
    using IoHandler = std::function<void(int error, qint64 bytes)>;
    using ConnectHandler = std::function<void(int error)>;

    // An unconnected socket whose completions run in the given strand (a new one when
    // none is given).
    static std::shared_ptr<WmStreamSocket> create(std::shared_ptr<WmIoStrand> strand = {});
    // Adopts a connected descriptor (an accepted connection); takes ownership of it.
    static std::shared_ptr<WmStreamSocket> fromDescriptor(int fd, std::shared_ptr<WmIoStrand> strand = {});
    ~WmStreamSocket();

    WmStreamSocket(const WmStreamSocket&) = delete;
    WmStreamSocket& operator=(const WmStreamSocket&) = delete;

    std::shared_ptr<WmIoStrand> strand() const;
    // Moves the completions of later asynchronous calls to another strand. Only for a
    // socket that nobody uses meanwhile and that has no asynchronous call pending (a kept
    // idle connection changing hands through a lock).
    void rebindStrand(std::shared_ptr<WmIoStrand> strand);

    // Timeouts of the blocking calls in milliseconds; 0 waits without limit.
    void setRecvTimeout(int ms);
    int recvTimeout() const;
    void setSendTimeout(int ms);
    int sendTimeout() const;
    bool setNoDelay(bool value);

    // Blocking. IPv4 or IPv6 literal, or a host name resolved here.
    bool connect(const QString& host, quint16 port, int timeoutMs);
    // Bytes read (> 0), 0 when the peer closed, -1 on error or timeout (lastError():
    // ETIMEDOUT on timeout).
    qint64 recv(char* buffer, qint64 size);
    bool sendAll(const char* data, qint64 size);
    bool sendAll(const QByteArray& data) { return sendAll(data.constData(), data.size()); }
    // Never blocks: sends what the kernel takes now. Bytes sent (possibly 0), -1 on error.
    qint64 sendSome(const char* data, qint64 size);

    // Asynchronous; the handler runs once in the strand, unless cancelAsyncIO() or the
    // socket's destruction comes first.
    void connectAsync(const QString& host, quint16 port, ConnectHandler handler);
    // Appends what arrives to *buffer (at least 4096 bytes of room, more when the
    // buffer's spare capacity is larger); bytes 0 with error 0 means the peer closed.
    // The buffer must stay valid until the handler runs or I/O is cancelled.
    void readSomeAsync(QByteArray* buffer, IoHandler handler);
    // Writes all of data; the handler gets the byte count or the error.
    void sendAsync(const QByteArray& data, IoHandler handler);
    // TLS over the connection, set up before its first read or write and never undone.
    // With a server context the socket is an accepted connection: its first read (or
    // handshake) looks at the client's first byte and answers its TLS handshake; a client
    // that speaks plain text fails that read with WmTlsError::notTls, and the socket then
    // stays plain, so that a refusal can be answered. With a client context the handshake
    // (handshake or handshakeAsync, or else the first read or write) checks the peer's
    // certificate for peerHostName. False when the session cannot be made.
    bool startTls(std::shared_ptr<WmTlsContext> context, const QString& peerHostName = QString());
    // TLS was started and the peer did not turn out to speak plain text.
    bool isTls() const;
    // Blocking, within timeoutMs (0: no limit); false with lastError() on failure.
    bool handshake(int timeoutMs);
    // Asynchronous; the handler gets 0 once the session is established.
    void handshakeAsync(ConnectHandler handler);

    // Stops pending asynchronous operations. When it returns no handler of an operation
    // started before is running or will run, unless it is called from inside such a
    // handler, which then finishes normally.
    void cancelAsyncIO();

    // Any thread.
    void shutdown();
    // Ends the sending direction only: the peer reads the end of the data, and this side
    // can still read what the peer sends.
    void shutdownSend();
    void close();
    bool isOpen() const;
    // For a kept idle connection: true while the peer has neither closed it nor sent
    // anything (an idle HTTP connection that has bytes to read is no longer usable).
    bool isIdleUsable() const;
    // Keeps `object` until the descriptor is closed (close() or the last reference), or
    // lets go of it at once when it is closed already. Whoever takes a served connection
    // carries the server's count of it this way without knowing about it.
    void holdUntilClosed(std::shared_ptr<void> object);
    int lastError() const;
    // A line for logs: the system's text of an errno value, or what went wrong with TLS
    // (the certificate check's verdict, the handshake's reason).
    QString lastErrorText() const;
    WmSocketAddress localAddress() const;
    WmSocketAddress remoteAddress() const;
    // The kernel's smoothed round-trip time of the connection; false when unknown.
    bool roundTripTimeMs(quint32* rttMs) const;

private:
    explicit WmStreamSocket(std::shared_ptr<WmIoStrand> strand);
    struct Private;
    std::shared_ptr<Private> d;
};

// System text of an errno value (a WmTlsError value gets a text of its own).
QString wmSystemErrorText(int error);
bool wmIsTlsError(int error);
