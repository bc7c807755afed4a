// WmTCPConnectionProcessor: serves one accepted TCP connection. The listener calls run()
// in one of its worker threads once a request head has arrived whole. Base of the REST
// connection processor and of the transaction endpoints' processors.
//
// Reading: readRequest() hands out the next request whose header and body are within
// the listener's limits and which has authenticated (HTTP Digest, unless the path was
// registered as free of it). It answers malformed requests (400), oversized headers
// (431) and bodies (413), failed authentication (401 with a challenge) and an authenticated
// request changed on the way (403: its request proof does not fit) itself. A
// successful (2xx) answer to an authenticated request carries the server's proof of itself
// ("Authentication-Info") and of what it says (answer_proof.h); a refusal carries neither.
// Writing: fixed-length, chunked or until-close responses, plus raw bytes; keep-alive
// follows the request. A processor may take the socket over (takeSocket) to keep a
// long-lived stream on it after run() has returned.
//
// Waiting for the next request of a kept-alive connection can cost no thread: when its
// head is not already read whole, readRequest() returns false, run() returns, and the
// listener waits for the head without a thread, then calls run() of the same processor
// again (or passes the connection to the processor of the new request's path). This
// happens for processors that say so (canParkBetweenRequests: run() is a loop over
// readRequest() that keeps nothing across requests), for every processor whose run()
// has not had a request yet (after a 401 the listener waits for the answer to the
// challenge), and for a processor that asks for it after a request
// (parkUntilNextRequest): it keeps its state in its members, and run() resumes from
// them with the next request's head in hand. Others wait for their next request in
// their worker thread.
//
// Counting: the connection counts against the listener's bounds until it closes, also
// after a processor took its socket (the count goes with the socket). A processor of a
// long-lived connection also reserves one of the slots its user has of that kind
// (reserveUserSlot), which the connection holds until it closes.
//
// Request bodies count against the listener's budget of bodies in memory while they
// are held (until the next readRequest() or the processor's end): beyond it a large
// body is answered 503 before it is read.
//
// Threads: run() and the rest in one worker thread at a time (or, for a request that
// canServeInline() lets through, the network I/O thread that read it; a deferred run's
// task in the connection's turn on a network I/O thread), except pleaseStop() and
// abortConnection(), which the listener calls from its own thread to end run(), and
// parkedConnectionClosed(), which comes in a worker thread (or the one that stops the
// listener), never while run() runs.
#pragma once

#include "http_types.h"
#include "request_proof.h"
#include "wm_auth_session.h"
#include "wm_stream_socket.h"

#include <QtCore/QByteArray>

#include <functional>
#include <memory>
#include <vector>

class WmUniversalTcpListener;
struct WmTCPConnectionProcessorPrivate;

namespace Wm {
enum AuthResult: int; // wm_digest_authenticator.h
} // namespace Wm

class WmTCPConnectionProcessor
{
public:
    // Runs a task later in the connection's turn (see deferRun).
    using DeferredRun = std::function<void(std::function<void()>)>;

    WmTCPConnectionProcessor(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner);
    virtual ~WmTCPConnectionProcessor();

    WmTCPConnectionProcessor(const WmTCPConnectionProcessor&) = delete;
    WmTCPConnectionProcessor& operator=(const WmTCPConnectionProcessor&) = delete;

    // Serves the connection until it ends; the connection thread's body.
    virtual void run() = 0;
    // True when the processor keeps the socket after run(); otherwise the listener closes
    // whatever socket the processor still holds.
    virtual bool isTakeSockOwnership() const { return false; }
    // Any thread: makes run() end soon. A request being served (handed out by
    // readRequest) still gets its answer and ends run() after it; otherwise blocked socket
    // calls fail at once.
    virtual void pleaseStop();
    // Any thread: ends the connection at once, a request in progress too.
    void abortConnection();
    bool needToStop() const;
    // Whether the current request is answered on the network I/O thread that read it
    // (see canServeInline): whatever it waits for blocks that thread.
    bool isServedInline() const;

    // The next request, or false when run() should return: the peer closed, a read timed
    // out (socket()->lastError() is ETIMEDOUT), stop was asked, the request was refused
    // and answered here, or the next head has not arrived yet (the listener waits for
    // it and runs the processor again). A request whose path belongs to another
    // processor of the listener also ends run(): the listener hands the connection over.
    bool readRequest();
    const zr_http::Request& request() const;
    // The bytes of the current request as received, header included; empty when they
    // exceeded 1 MiB.
    QByteArray rawRequestBytes() const;
    // Bytes already read from the socket after the current request; taken out.
    QByteArray takeUnparsedBytes();

    // Headers added to the next response; cleared once it is sent.
    zr_http::HttpHeaders& responseHeaders();
    // A response with Content-Length (no body for HEAD, 1xx, 204, 304).
    bool sendResponse(int statusCode, const QByteArray& contentType = QByteArray(),
        const QByteArray& body = QByteArray(), const QByteArray& contentEncoding = QByteArray());
    // The same with a body in parts (its length their sum), written one after another, each
    // let go once written: a large answer is never copied into one block.
    bool sendResponse(int statusCode, const QByteArray& contentType, std::vector<QByteArray> bodyParts);
    // Chunked transfer coding (for an HTTP/1.0 request: a body until close).
    bool sendChunkedResponseStart(int statusCode, const QByteArray& contentType);
    bool sendChunk(const QByteArray& data);
    bool sendChunkedResponseEnd();
    // Header of a response whose body runs until the connection closes (long-lived
    // streams): no length, "Connection: close".
    bool sendStreamResponseStart(int statusCode, const QByteArray& contentType,
        const QByteArray& contentEncoding = QByteArray());
    // Raw bytes on the connection.
    bool sendData(const QByteArray& data);

    // Whether the connection stays open after the current response.
    bool isKeepAlive() const;
    void setKeepAlive(bool value);

    // Null once taken.
    std::shared_ptr<WmStreamSocket> socket() const;
    // The caller takes the connection; this processor and the listener let go of it. It
    // still counts against the listener's bounds (and its user's slot) until it closes.
    std::shared_ptr<WmStreamSocket> takeSocket();
    WmSocketAddress remoteAddress() const;
    // Who the current request authenticated as.
    WmAuthSession authSession() const;
    // Makes the headers of an answer to the current request final as to proof: a 2xx
    // answer to an authenticated request gets "Authentication-Info" and the answer proof,
    // any other none. The send operations do it; an answer written on a taken socket calls
    // it last, once its headers are complete.
    void addServerProof(int statusCode, zr_http::HttpHeaders* headers) const;
    // The current request's secret (digest::requestSecret; empty when it did not
    // authenticate): what keys anything the two sides derive from this exchange. Never logged.
    QByteArray requestSecret() const;
    // What the current request proves about what it says (request_proof.h): valid, or
    // missing (an older build's request, which the processor serves taking none of the values
    // the proof binds), or none (it did not log in). One whose proof is wrong never gets here:
    // readRequest() refuses it (403, "X-Zr-Refusal-Reason: requestUnproved") and tells the
    // listener's unproved-request observer.
    zr_http::RequestProof requestProof() const;
    WmUniversalTcpListener* owner() const;

protected:
    // Whether the request must authenticate; by default what the listener's registration
    // of the path says.
    virtual bool isAuthRequired(const zr_http::Request& request) const;
    // A request that did not authenticate, before its 401 goes out (remoteAddress() is
    // the requester's). By default one line: at debug level for the start of a Digest
    // exchange and a stale nonce, else at warning level; method, path without secrets,
    // address and result, never the credentials. A processor whose peers retry with other
    // credentials by themselves says it in its own terms.
    virtual void authenticationFailed(const zr_http::Request& request, Wm::AuthResult result);
    // The largest body the request may have; by default the listener's maxBodyBytes.
    // A larger body is refused with 413 before any of it is read.
    virtual qint64 maxBodyBytes(const zr_http::Request& request) const;
    // Whether run() is a loop over readRequest() that keeps nothing across requests, so
    // that the listener may wait for the next request without a thread (see above).
    // False by default.
    virtual bool canParkBetweenRequests() const;
    // Whether the request whose head has arrived (request(); its body, if any, arrived
    // with it) may be answered on the network I/O thread that read it, without a worker:
    // only when answering it neither waits on a commit, another server or a lock held
    // for long, nor takes the socket, nor reads a second request. Such a run() answers
    // that one request (readRequest() then returns false and the listener decides anew
    // for the next), and its sends never block: what the peer does not take at once is
    // sent after run() without a thread. Called by the listener on the I/O thread
    // before run(). False by default; a processor that says true must also be able to
    // park between requests (canParkBetweenRequests).
    virtual bool canServeInline() const;

    // After a request has been answered: run() returns at once, the listener waits for
    // the next request's head without a thread and then calls run() of this processor
    // again (or hands the connection to the processor of another path). True when the
    // listener takes the wait; false outside a listener or when the connection does not
    // stay open: the next readRequest() then waits in this thread as usual.
    bool parkUntilNextRequest();
    // Within run(), for the request just read: its answer comes later, so that no thread
    // waits for it (a commit, say). run() must then return at once without reading on;
    // the listener keeps the connection as running. The function returned (any thread,
    // called once) runs its task in the connection's turn on a network I/O thread, as an
    // inline run (sends never block; see canServeInline); after the task the listener
    // waits for the next head, or ends the connection. A task that comes after the
    // listener gave up on the connection (its stop) does not run. Empty outside a
    // listener: the caller then answers in this thread as usual.
    DeferredRun deferRun();
    // The request is answered in this run after all; the function deferRun() returned
    // must not be called.
    void cancelDeferredRun();
    // Whether the last readRequest() returned false because the listener waits for the
    // next head (run() is called again), rather than because the connection ended.
    bool isParked() const;
    // The connection closed (peer, timeout, stop) while the processor that had parked
    // itself waited for its next request: run() is not called again.
    virtual void parkedConnectionClosed();
    // How long a parked wait for the next request may last (0: the listener's
    // keepAliveTimeoutMs).
    void setKeepAliveTimeoutMs(int ms);

    // Counts the connection, until it closes (wherever its socket goes), among the
    // long-lived connections of `kind` that the current request's user holds; false
    // when that user holds the listener's maxTransactionConnectionsPerUser of them
    // already. A connection holds one slot: a second call answers true. True as well
    // outside a listener or without a logged-in user (nothing to count by).
    bool reserveUserSlot(const QByteArray& kind);

private:
    friend class WmUniversalTcpListener;
    // A request whose proof is wrong, before its 403 goes out: logged, and the listener's
    // observer told.
    void unprovedRequestRefused(const zr_http::Request& request);
    // After a deferred run's task: true when the connection stays open for the next
    // request, whose head the listener then waits for (what came already is parsed).
    bool parkAfterDeferredRun();
    // The handler's response headers, taken for sending, with the content type set.
    zr_http::HttpHeaders takeResponseHeaders(const QByteArray& contentType);

    std::unique_ptr<WmTCPConnectionProcessorPrivate> d;
};

// Factory function of a processor class, as the listener's handler entries take it.
template<class T>
WmTCPConnectionProcessor* handlerInstance(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner)
{
    return new T(std::move(socket), owner);
}
