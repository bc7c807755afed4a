// The listener's private state, shared by the source files of WmUniversalTcpListener
// (wm_universal_tcp_listener*.cpp) and by nothing else: not a public header.
#pragma once

#include "wm_universal_tcp_listener.h"

#include "detail/worker_pool.h"
#include "wm_tcp_server_socket.h"

#include <QtCore/QHash>
#include <QtCore/QReadWriteLock>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// A connection's place in the listener's counts: its share of maxConnections, of
// maxUnauthenticatedConnections until someone logs in, and of its user's slots. The
// listener lets go of it when it forgets a connection it holds; a taken connection's
// lease goes with its socket and is let go of when the socket closes. While the
// connection closes after a refusal the lease is also in the listener's list of
// lingering connections (a refused connection that holds no slot gets an uncounted one
// for that). Its fields are guarded by the listener's connectionsMutex; a lease still
// counted or listed is never destroyed under that mutex (the listener drops a taken
// connection's reference outside it).
struct WmConnectionLease
{
    explicit WmConnectionLease(std::weak_ptr<WmUniversalTcpListener::Private> owner, bool isCounted = true):
        listener(std::move(owner)), counted(isCounted)
    {
    }
    ~WmConnectionLease();

    WmConnectionLease(const WmConnectionLease&) = delete;
    WmConnectionLease& operator=(const WmConnectionLease&) = delete;

    const std::weak_ptr<WmUniversalTcpListener::Private> listener;
    std::atomic<bool> counted{true};
    bool authenticated = false;
    // From an address someone logged in from (see WmKnownAddresses); else a stranger's.
    bool known = false;
    QByteArray slot;            // the user slot it holds, empty when none
    // In the list of lingering connections, at lingerPosition; the socket to end when it
    // has to give way.
    std::atomic<bool> lingering{false};
    std::list<WmConnectionLease*>::iterator lingerPosition;
    std::weak_ptr<WmStreamSocket> socket;
};

// The addresses from which a request has logged in, the latest first. A connection from
// one of them is no stranger: before it logs in, it has a share of the slots and of the TLS
// handshakes that strangers cannot take (a flood of connections from elsewhere keeps
// nobody out who logged in before). Bounded: beyond kMax the one logged in from longest
// ago goes. Under the listener's connectionsMutex.
class WmKnownAddresses
{
public:
    static constexpr int kMax = 4096;

    bool contains(const QString& address) const { return m_index.contains(address); }
    void add(const QString& address)
    {
        const auto it = m_index.find(address);
        if (it != m_index.end())
        {
            m_order.splice(m_order.begin(), m_order, *it);
            return;
        }
        m_order.push_front(address);
        m_index.insert(address, m_order.begin());
        if (int(m_order.size()) <= kMax)
            return;
        m_index.remove(m_order.back());
        m_order.pop_back();
    }

private:
    std::list<QString> m_order;
    QHash<QString, std::list<QString>::iterator> m_index;
};

struct WmUniversalTcpListener::Private: std::enable_shared_from_this<WmUniversalTcpListener::Private>
{
    struct Handler
    {
        QByteArray protocol;
        QString path;
        ProcessorFactory factory;
        AuthMode authMode;
    };

    // One accepted connection while the listener holds it. The processor and its
    // reading state belong to whoever has the connection's turn: its socket's strand
    // while it waits for a head, a worker while it is queued or served.
    struct Connection
    {
        enum class State { waiting, queued, running, closed };

        std::shared_ptr<WmStreamSocket> socket;
        std::unique_ptr<WmTCPConnectionProcessor> processor;
        // Under connectionsMutex.
        std::shared_ptr<WmConnectionLease> lease;
        State state = State::waiting;
        std::list<std::shared_ptr<Connection>>::iterator position;     // in `connections`
        // While it waits and nobody has logged in on it: its place in the order of such
        // waits (waitingStrangers or waitingKnown), the longest waiting first.
        std::list<Connection*>* waitOrder = nullptr;
        std::list<Connection*>::iterator waitPosition;
        // Its TLS handshake has still to be made (it comes before the first head).
        bool tlsPending = false;
        // A stranger's handshake under way holds one of maxStrangerHandshakes.
        bool handshakeSlot = false;
        bool keptAlive = false;         // has served a request
        // Its processor parked itself with state of its own: it does not give way at the
        // bounds, and hears of an end that comes while it waits.
        bool stateful = false;
        // parkedConnectionClosed() is owed to its processor: set where the connection is
        // forgotten, cleared by whoever tells it (tellParkedEnd) or drops it.
        bool tellOwed = false;
        bool idle = false;              // waiting, and no byte of the next head yet
        Clock::time_point waitingSince;
        quint64 wait = 0;               // the current wait for a head
        // The current wait's deadline, and the one timer that watches it. The timer is
        // lazy: a wait whose deadline is no earlier than the timer's leaves it as it is,
        // and the timer, when it fires before the deadline, starts again for the rest.
        // So a busy kept-alive connection starts a timer once per timeout, not per request.
        Clock::time_point deadline;
        quint64 timerId = 0;            // of the strand; 0 when none is pending
        quint64 timerTurn = 0;          // which timer is the pending one
        Clock::time_point timerDue;
        // Its processor's run() is under way: a deferred answer's task that comes meanwhile
        // is held, and posted once run() has returned. Under runMutex (a leaf), not the
        // listener's mutex: every deferred answer passes here.
        std::mutex runMutex;
        bool runBusy = false;
        std::function<void()> heldTask;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    WmUniversalTcpListener* q = nullptr;
    WmHttpServerSettings settings;
    mutable QReadWriteLock handlersLock;
    std::vector<Handler> handlers;
    std::shared_ptr<WmDigestAuthenticator> authenticator;
    WmUuid serverGuid;
    std::shared_ptr<WmTlsContext> tls;      // set before start()
    PlainHttpObserver plainHttpObserver;    // set before start()
    UnprovedRequestObserver unprovedRequestObserver; // set before start()

    WmTcpServerSocket server;
    bool bound = false;
    // Several take connections at once, so that a flood of them waits less in the
    // kernel's queue, where a new connection of anyone's is dropped while it is full.
    std::vector<std::thread> acceptThreads;
    std::atomic<bool> stopping{false};
    std::mutex stateMutex;      // started/stopped transitions
    bool started = false;
    bool stopped = false;

    int maxConnections = 0;     // in force: bounded by the descriptor limit
    int maxUnauthenticated = 0;
    std::unique_ptr<zr_http::detail::WorkerPool> workers;
    int maxInline = 0;                      // in force
    std::atomic<int> inlineBusy{0};         // I/O threads answering a request now
    std::atomic<qint64> inlineServed{0};
    // stop() gave up on the connections left: no deferred answer runs any more.
    std::atomic<bool> answersCut{false};
    std::atomic<qint64> bodyBytes{0};

    // A leaf: nothing that takes another lock is called under it but the strands' timers
    // and a socket's shutdown.
    mutable std::mutex connectionsMutex;
    std::list<ConnectionPtr> connections;   // the ones the listener holds
    // parkedConnectionClosed() calls owed and not yet over: stop() returns once they are,
    // for a connection that a network thread forgot may be told there after stop() has
    // looked at the connections.
    int owedTells = 0;
    std::condition_variable tellsOver;
    int counted = 0;                        // leases counted, taken connections included
    int unauthenticated = 0;
    int unauthenticatedStrangers = 0;       // of those, the strangers'
    int maxStrangers = 0;                   // in force: three quarters of maxUnauthenticated
    std::list<Connection*> waitingStrangers;
    std::list<Connection*> waitingKnown;
    WmKnownAddresses knownAddresses;
    // TLS handshakes: a stranger's waits here, in arrival order, while maxStrangerHandshakes
    // are under way (half the network I/O threads: the other half stays for the rest).
    int strangerHandshakes = 0;
    int maxStrangerHandshakes = 1;
    std::deque<std::pair<std::weak_ptr<Connection>, quint64>> handshakeQueue;
    TlsFailureObserver tlsFailureObserver;  // set before start()
    // Refusals at the bounds, said at most once a second with their count (under
    // connectionsMutex).
    Clock::time_point lastRefusalWarning;
    int refusalsSinceWarning = 0;
    QHash<QByteArray, int> userSlots;       // by kind and user id; entries of open connections only
    std::list<WmConnectionLease*> lingering;    // closing after a refusal, the longest first

    void acceptLoop();
    // *evicted: connections to close; *ended: sockets of lingering ones to shut down.
    bool admit(const ConnectionPtr& connection, std::vector<ConnectionPtr>* evicted,
        std::vector<std::shared_ptr<WmStreamSocket>>* ended);
    ConnectionPtr oldestWaiting(bool keptAliveIdleOnly, bool unauthenticatedOnly) const;
    // Under connectionsMutex: the connection closing longest after a refusal that holds a
    // slot (of those nobody logged in on, when `unauthenticatedOnly`; of strangers', when
    // `strangersOnly`) lets go of its place; its socket goes to *ended, for the caller to
    // shut down outside the mutex.
    bool evictLingering(bool unauthenticatedOnly, std::vector<std::shared_ptr<WmStreamSocket>>* ended,
        bool strangersOnly = false);
    // Under connectionsMutex: the one waiting longest of that order, forgotten and given to
    // *evicted; false when none waits.
    bool evictWaiting(std::list<Connection*>* order, std::vector<ConnectionPtr>* evicted);
    // Under connectionsMutex: where the connection's wait stands (or no longer stands) in
    // the order of waits of those nobody logged in on.
    void enterWaitOrder(const ConnectionPtr& connection);
    void leaveWaitOrder(Connection* connection);
    void stopLingering(WmConnectionLease* lease);
    // Ends a connection after a refusal without a thread: sends `pending`, then drains what
    // the peer still sends, within maxLingeringConnections and lingerTimeoutMs. A refused
    // connection that holds no slot comes without a lease.
    void lingerAndClose(const std::shared_ptr<WmStreamSocket>& socket, std::shared_ptr<WmConnectionLease> lease,
        const QByteArray& pending);
    // Answers a connection with `status` and closes it as above.
    void refuseAsync(const std::shared_ptr<WmStreamSocket>& socket, int status, const QByteArray& text = QByteArray(),
        const zr_http::HttpHeaders& extraHeaders = zr_http::HttpHeaders());
    void forget(const ConnectionPtr& connection);
    void release(WmConnectionLease* lease);
    void markAuthenticated(WmConnectionLease* lease);
    void tellParkedEnd(const ConnectionPtr& connection);
    void dropOwedTell(Connection* connection);     // under connectionsMutex
    void endOwedTell();

    void waitForHead(const ConnectionPtr& connection);
    // The TLS handshake before the first head: at once for a known address, else when one
    // of the strangers' handshakes is free (within the wait's deadline).
    void startHandshake(const ConnectionPtr& connection, quint64 wait);
    void handshake(const ConnectionPtr& connection, quint64 wait);
    void onHandshake(const ConnectionPtr& connection, quint64 wait, int error);
    // Starts the strangers' handshakes that may run now (outside connectionsMutex).
    void startQueuedHandshakes();
    // A handshake that failed: told to the observer, logged, and the connection ended (a
    // client that spoke plain text is told to use https).
    void tlsFailed(const ConnectionPtr& connection, int error);
    // A client that spoke plain HTTP to the HTTPS port: 400 saying to use https (and why,
    // in a header), the plain-HTTP observer told, then the close.
    void refusePlainHttp(const ConnectionPtr& connection);
    // A refusal at the bounds, in the log at most once a second.
    void warnRefused(const WmSocketAddress& from);
    // Sets the wait's deadline and keeps a timer that fires by then.
    void armTimer(const ConnectionPtr& connection, quint64 wait, Clock::time_point deadline);
    // Under connectionsMutex.
    void startDeadlineTimer(const ConnectionPtr& connection, Clock::time_point due);
    void cancelDeadlineTimer(const ConnectionPtr& connection);
    void continueHead(const ConnectionPtr& connection, quint64 wait);
    void onHeadBytes(const ConnectionPtr& connection, quint64 wait, WmTCPConnectionProcessorPrivate* state,
        int error, qint64 bytes);
    void onDeadlineTimer(const ConnectionPtr& connection, quint64 turn);
    void serve(const ConnectionPtr& connection, bool inlineRun = false);
    // What a processor of the connection defers its answer through (deferRun).
    WmTCPConnectionProcessor::DeferredRun deferredRunOf(const ConnectionPtr& connection);
    void resumeDeferred(const ConnectionPtr& connection, const std::function<void()>& task);
    // After a run that parked (or a deferred answer given): the connection has served a
    // request and waits for its next head.
    void waitAfterRun(const ConnectionPtr& connection);
    static void postResume(const std::shared_ptr<Private>& self, const ConnectionPtr& connection,
        const std::shared_ptr<WmIoStrand>& strand, std::function<void()> task);
    // In the strand, with a whole head: on this I/O thread when its processor lets it and
    // an inline slot is free, else on a worker.
    void dispatchHead(const ConnectionPtr& connection);
    bool canServeInline(const ConnectionPtr& connection);
    // The pending head will be answered 401 without looking anyone up: it carries no
    // usable credentials for a path that needs them.
    bool isRefusedLogin(const ConnectionPtr& connection) const;
    void serveInline(const ConnectionPtr& connection);
    // After run(): sends what an inline run left unsent, then waits for the next head
    // (`next`) or ends the connection.
    void afterRun(const ConnectionPtr& connection, bool next);
    void flushPending(const ConnectionPtr& connection, bool next, std::shared_ptr<QByteArray> pending, int offset);
    bool replaceProcessor(const ConnectionPtr& connection, int handlerId);
    void closeWaiting(const ConnectionPtr& connection);
    void finish(const ConnectionPtr& connection);
};
