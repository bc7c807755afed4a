// WmUniversalTcpListener: the server's TCP listener. It binds HOST:PORT and accepts in
// threads of its own (half as many as network I/O threads, so that a flood of connections
// leaves room in the kernel's queue for the rest). A connection costs no thread while it waits for a request head:
// the head is read on the network I/O threads, within a deadline, and only a connection
// with a whole head goes to one of a bounded pool of worker threads. There the head's
// path chooses the processor among the handlers registered by path (the longest
// registered path that equals the request path or is a prefix of it at a '/'), and the
// processor's run() serves the request. A request that its processor may answer without
// waiting (canServeInline; its body already read with the head) is answered on the I/O
// thread that read its head instead, without the hand-off, while fewer than
// maxInlineThreads I/O threads do so; its answer's bytes that the peer does not take at
// once are sent without a thread (bounded by sendTimeoutMs without progress) before the
// connection waits again. A processor may also defer its answer (deferRun): the
// connection then holds no thread until the answer's task runs on its I/O thread, and
// stop() waits for such answers as for any request in progress. When the processor has no further request to
// hand out (see WmTCPConnectionProcessor), the connection waits again without a thread;
// a processor that takes the socket has it from then on, and the listener forgets it
// but for its count.
//
// Limits: every connection counts until its socket closes, whoever holds it then (a
// processor that took it, a transport). A new connection over maxConnections closes the
// connection that has been closing longest after a refusal, else the longest idle
// kept-alive connection, or is answered 503 when there is none; connections on which
// nobody has logged in have a lower bound of their own, beyond which the one of them
// closing longest after a refusal is closed, else the one that has waited longest for
// its head (or handshake). Of that bound a quarter is kept for connections from addresses
// someone has logged in from before (WmKnownAddresses): a stranger's connection makes room
// only among strangers', a known address's among strangers' first. Connections closing
// after a refusal have a small bound and a deadline of their own
// (maxLingeringConnections, lingerTimeoutMs). The bounds stay below the process's
// descriptor limit. Refusals at the bounds are logged at most once a second. Other taken
// connections and those whose processor keeps state while it waits (a transaction
// channel) never give way. A request that carries
// no usable credentials where they are needed is refused (401) on the network I/O
// thread that read it, whatever its body: whoever has not logged in never holds a
// worker. Long-lived connections also count per
// user and kind (WmTCPConnectionProcessor::reserveUserSlot), up to
// maxTransactionConnectionsPerUser each. stop() closes the acceptor and every waiting
// connection, lets requests in progress finish for a while, and joins every thread.
//
// TLS (setTlsContext): every connection is HTTPS, on the same port. Its handshake is read
// and answered on the network I/O threads within the head's deadline, before the first
// head, so it holds no worker and counts among the connections nobody has logged in on.
// Strangers' handshakes (the costly part of a connection nobody has logged in on) run at
// most half the network I/O threads at once; the rest wait their turn within their
// deadline, while a known address's handshake runs at once. A client that speaks plain
// HTTP there is answered 400 with a line saying to use https, and the connection is
// closed (and told to the plain-HTTP observer); another failed handshake is told to the
// TLS failure observer.
//
// Registration (addHandler, setAuthenticator, setTlsContext) comes before start(); the rest may be
// called from any thread. The listener owns the processors and the threads; it must
// outlive nothing it started, so its destructor stops it.
#pragma once

#include "wm_stream_socket.h"
#include "wm_tcp_connection_processor.h"

#include "common/identity/wm_uuid.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <memory>

class WmDigestAuthenticator;
class WmTlsContext;
struct WmConnectionLease;
struct WmTCPConnectionProcessorPrivate;

struct WmHttpServerSettings
{
    int maxHeaderBytes = 64 * 1024;
    qint64 maxBodyBytes = 64 * 1024 * 1024;
    // Request bodies held in memory by all connections together; a body that would go
    // beyond it is answered 503 before it is read (bodies up to 64 KiB always pass).
    qint64 maxBodyBytesInMemory = 256 * 1024 * 1024;
    // Open connections, sockets that processors took over included until they close.
    int maxConnections = 10000;
    // Of those, connections on which no request has logged in yet; a quarter of them is
    // kept for addresses someone has logged in from.
    int maxUnauthenticatedConnections = 4096;
    // Long-lived connections of one kind (transaction streams; POST channels) one user may
    // hold. A peer server holds at most one of each here, under its own id, or under the
    // administrator's while this server does not know its key yet: 32 lets 32 servers meet
    // this one for the first time at once, is more than one user's client sessions need,
    // and refuses a user who opens thousands long before the descriptors run out.
    int maxTransactionConnectionsPerUser = 32;
    // Threads that run processors; more requests wait for one.
    int maxWorkerThreads = 256;
    // Network I/O threads that may answer requests at once on the thread that read them
    // (WmTCPConnectionProcessor::canServeInline); -1: all of them but one, so that heads
    // of other connections are still read; 0: every request goes to a worker.
    int maxInlineThreads = -1;
    // A request head must arrive whole within this time: from the connection's start,
    // or from the first byte of a later request.
    int headTimeoutMs = 5 * 1000;
    // How long a kept-alive connection may wait for its next request (no longer than
    // headTimeoutMs while nobody has logged in on it).
    int keepAliveTimeoutMs = 60 * 1000;
    // Each read of a request body (and of a later request's head for a processor that
    // waits for it in its own thread, once someone has logged in on the connection).
    int readTimeoutMs = 60 * 1000;
    // A send that makes no progress for this long fails.
    int sendTimeoutMs = 60 * 1000;
    // Connections closing after a refusal (a 401 that ends the connection, a 400, 413 or
    // 503): what the peer still sends is read and dropped for a while so that it reads
    // the answer before the close, instead of meeting a reset. Those connections hold no
    // thread, but a descriptor each, and their slots while they count. Beyond this many
    // the one closing longest is closed at once, and they are the first to give way when
    // a new connection needs a slot: a flood of refused requests neither runs the
    // descriptors out nor keeps anyone out. 256 lets every client of a busy moment read
    // its refusal.
    int maxLingeringConnections = 256;
    // How long such a connection may take to send its answer, and then to drain (a
    // second of silence ends it sooner). 5 s serve a client slowed by a loaded machine;
    // one that trickles bytes to keep the slot is cut there.
    int lingerTimeoutMs = 5 * 1000;
    // On stop, how long requests in progress may run on to send their answers.
    int drainTimeoutMs = 10 * 1000;
};

class WmUniversalTcpListener
{
public:
    using ProcessorFactory = std::function<WmTCPConnectionProcessor*(
        std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner)>;

    enum class AuthMode
    {
        required,
        notRequired,    // only the registering code may open a path
    };

    explicit WmUniversalTcpListener(const WmHttpServerSettings& settings = WmHttpServerSettings());
    ~WmUniversalTcpListener();

    WmUniversalTcpListener(const WmUniversalTcpListener&) = delete;
    WmUniversalTcpListener& operator=(const WmUniversalTcpListener&) = delete;

    // Protocol "HTTP"; path without leading '/', e.g. "ec2/events"; "" serves every path
    // no other entry takes.
    void addHandler(const QByteArray& protocol, const QString& path, ProcessorFactory factory,
        AuthMode authMode = AuthMode::required);
    template<class T>
    void addHandler(const QByteArray& protocol, const QString& path, AuthMode authMode = AuthMode::required)
    {
        addHandler(protocol, path, &handlerInstance<T>, authMode);
    }

    // Without an authenticator every path is served without authentication (a warning
    // is logged at start).
    void setAuthenticator(std::shared_ptr<WmDigestAuthenticator> authenticator);
    std::shared_ptr<WmDigestAuthenticator> authenticator() const;
    // The id a 401 names in "X-server-guid", so that a refused peer learns who refused
    // it. Unset (null), it is the process's module id; a null id leaves the header out.
    void setServerGuid(const WmUuid& id);
    WmUuid serverGuid() const;

    const WmHttpServerSettings& settings() const;
    // A server context (WmTlsContext::createServer) makes every connection HTTPS; null: HTTP.
    // A request in plain HTTP then gets 400 with "X-Zr-Refusal-Reason: httpsOnly" and a text
    // saying to use https://.
    void setTlsContext(std::shared_ptr<WmTlsContext> context);
    // Told (on a network I/O thread, with the caller's address) of each connection refused
    // for speaking plain HTTP to this HTTPS-only listener, so that its owner can list it.
    // Before start(); it must not block.
    using PlainHttpObserver = std::function<void(const WmSocketAddress& from)>;
    void setPlainHttpObserver(PlainHttpObserver observer);
    // Told (on the thread that read it, with the request and the caller's address) of each
    // request refused because what it says does not fit its request proof (request_proof.h),
    // so that its owner can list the caller. Before start(); it must not block.
    using UnprovedRequestObserver = std::function<void(const zr_http::Request& request, const WmSocketAddress& from)>;
    void setUnprovedRequestObserver(UnprovedRequestObserver observer);
    UnprovedRequestObserver unprovedRequestObserver() const;
    bool isSslEnabled() const;
    // Told of each other TLS handshake that fails (the caller refused this server's
    // certificate, or sent another alert): its address, the WmTlsError or errno value and
    // the reason. In a network I/O thread: it must be short. Without one, the failure is
    // logged at debug level.
    using TlsFailureObserver = std::function<void(const WmSocketAddress& from, int error, const QString& reason)>;
    void setTlsFailureObserver(TlsFailureObserver observer);

    // Port 0 picks a free port; localAddress() tells which.
    bool bind(const QString& host, quint16 port);
    WmSocketAddress localAddress() const;
    quint16 port() const { return localAddress().port; }
    bool start();
    // Idempotent; returns when every connection thread has ended. A processor blocked in
    // a handler that waits for other work returns when that work completes.
    void stop();

    // Connections counted against maxConnections: held now (waiting for a request or being
    // served), or taken over by a processor and not closed yet.
    int connectionCount() const;
    // Of those, the ones nobody has logged in on yet. A connection counts as logged in from
    // the moment it waits for its next request, or is taken, after an authenticated one.
    int unauthenticatedConnectionCount() const;
    // Of those, the strangers' (from addresses nobody has logged in from).
    int strangerConnectionCount() const;
    // Of those, the kept-alive ones idle between requests: the ones that give way at the bound.
    int idleConnectionCount() const;
    // Connections in their closing after a refusal (see maxLingeringConnections), counted
    // or not (a connection refused at the bounds holds no slot).
    int lingeringConnectionCount() const;
    // The user's open connections of that kind (see WmTCPConnectionProcessor::reserveUserSlot).
    int userSlotCount(const QByteArray& kind, const WmUuid& userId) const;
    // Worker threads started so far (they stay until stop()).
    int workerThreadCount() const;
    // Requests answered on the I/O thread that read them, since start(); and the I/O
    // threads answering one now.
    qint64 inlineRequestCount() const;
    int inlineThreadCount() const;
    // True in a network I/O thread while it answers a request of some listener there:
    // what the request would hand to another thread and wait for, it had better do here.
    static bool isServingInlineInThisThread();
    // Request body bytes held in memory now.
    qint64 bodyBytesInMemory() const;

    // Raises the process's soft limit of open descriptors to its hard limit, so that a
    // server can hold many connections; returns the soft limit now in force.
    static qint64 raiseDescriptorLimit();

    // The handler entry that serves the path (-1: none) and its authentication rule.
    int handlerIdForPath(const QString& path) const;
    bool isAuthRequired(const QString& path) const;

private:
    friend struct WmTCPConnectionProcessorPrivate;
    friend class WmTCPConnectionProcessor;
    friend struct WmConnectionLease;
    // The budget of bodies in memory: `more` bytes for a body of `total` bytes.
    bool reserveBodyBytes(qint64 more, qint64 total);
    // A request from that address has logged in: its later connections are no strangers'
    // (told before the request runs, so that its answer never comes first).
    void rememberLogin(const QString& address);
    void releaseBodyBytes(qint64 bytes);
    bool reserveUserSlot(WmConnectionLease* lease, const QByteArray& kind, const WmUuid& userId);
    // Closes a connection that a processor took to end it after a refusal: sends what is
    // left of the answer, then lingers within the bounds above. `lease`: its place in the
    // counts, which the socket holds.
    void lingerAndClose(const std::shared_ptr<WmStreamSocket>& socket, std::shared_ptr<WmConnectionLease> lease,
        const QByteArray& pending);

    struct Private;
    // Shared with the completions of waiting connections, which may end after stop().
    std::shared_ptr<Private> d;
};
