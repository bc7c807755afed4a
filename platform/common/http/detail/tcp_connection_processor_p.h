// The state of one served connection, shared between the connection processor and the
// listener, which moves it from processor to processor when a connection changes hands
// (the first request is read before the processor for its path is chosen) and reads
// request heads into it while the connection waits without a thread. Touched by one
// thread at a time (the worker that runs the processor, or the socket's strand while
// the connection waits), except the stop flags and the socket pointer.
#pragma once

#include "http_stream_parser.h"

#include "common/http/request_proof.h"
#include "common/http/wm_auth_session.h"
#include "common/http/wm_stream_socket.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class WmUniversalTcpListener;
// A connection's place in the listener's counts (defined by the listener).
struct WmConnectionLease;

// Ends a connection after a refusal without a thread: stops sending, reads and drops
// what the peer still sends for as long as it keeps sending, within bounds (so that
// closing does not reset the connection before the peer has read the answer), then
// closes: two seconds without a byte, maxLingerMs in all, or 16 MiB.
void wmLingeringClose(const std::shared_ptr<WmStreamSocket>& socket, int maxLingerMs = 10000);

struct WmTCPConnectionProcessorPrivate
{
    WmUniversalTcpListener* listener = nullptr;

    mutable std::mutex socketMutex;             // guards socket against takeSocket/pleaseStop
    std::shared_ptr<WmStreamSocket> socket;
    std::atomic<bool> stopRequested{false};
    // A whole request was handed out and its answer is not sent yet: a stop lets it finish.
    std::atomic<bool> inRequest{false};

    std::unique_ptr<zr_http::detail::RequestStreamParser> parser =
        std::make_unique<zr_http::detail::RequestStreamParser>();
    QByteArray buffer;              // read, not parsed yet
    QByteArray raw;                 // the current request as received
    bool rawOverflow = false;
    bool headerPending = false;     // a parsed header not handed out yet
    bool hasRequest = false;
    zr_http::Request emptyRequest;

    zr_http::HttpHeaders responseHeaders;
    bool keepAlive = true;
    bool chunkedAsStream = false;   // chunked answer to an HTTP/1.0 request
    WmAuthSession session;
    // The current request's "Authentication-Info" and secret (empty unless it authenticated).
    QByteArray authenticationInfo;
    QByteArray requestSecret;
    // What the current request proves about what it says (request_proof.h).
    zr_http::RequestProof requestProof = zr_http::RequestProof::none;

    // The listener's handler entry this processor serves (-1: the paths nobody serves);
    // kNotDispatched for a processor that the listener did not choose by path.
    static constexpr int kNotDispatched = -2;
    int handlerId = kNotDispatched;
    bool handBack = false;          // a request for another handler is pending
    // readRequest() handed out a request in the current run() (the listener clears it).
    bool handedOutInRun = false;
    // readRequest() returned false for the listener to wait for the next head.
    bool parked = false;
    // A request on this connection authenticated.
    bool everAuthenticated = false;
    // The processor parked on its own (parkUntilNextRequest): it keeps state between
    // requests, and hears of an end that comes while it waits.
    bool keepsState = false;
    // How long the connection may wait for the next request without a thread; 0: the
    // listener's keepAliveTimeoutMs.
    int keepAliveTimeoutMs = 0;
    qint64 reservedBodyBytes = 0;   // of the listener's budget of bodies in memory
    // run() answers one request on the network I/O thread that read its head: sends never
    // block, what the kernel does not take at once waits in pendingOutput, and the next
    // request waits for the listener's next decision.
    bool inlineRun = false;
    QByteArray pendingOutput;       // the listener sends it without a thread after run()
    // Set by the listener before run(): runs a task later in the connection's turn (see
    // WmTCPConnectionProcessor::deferRun). Empty outside a listener.
    std::function<void(std::function<void()>)> resume;
    // run() returned with the current request's answer still to come through `resume`.
    bool deferred = false;
    // The connection's place in the listener's counts; goes with the socket when taken.
    // Guarded by socketMutex.
    std::shared_ptr<WmConnectionLease> lease;

    // The current body's share of the listener's budget of bodies in memory.
    bool reserveBody(qint64 bytes);
    void releaseBody();
    // Hands a taken socket to the listener's closing after a refusal (see
    // WmUniversalTcpListener::lingerAndClose).
    void lingerAndClose(const std::shared_ptr<WmStreamSocket>& taken, std::shared_ptr<WmConnectionLease> takenLease,
        const QByteArray& pending);

    // Starts reading a new request head.
    void startHead(int maxHeaderBytes, qint64 maxBodyBytes)
    {
        parser->reset(maxHeaderBytes, maxBodyBytes);
        raw.clear();
        rawOverflow = false;
        hasRequest = false;
    }

    // Feeds buffered bytes until the parser stops (at the end of the head when
    // `throughBody` is false); false on a parse error.
    bool feedBuffered(bool throughBody)
    {
        while (!buffer.isEmpty())
        {
            const qint64 used = parser->feed(buffer.constData(), buffer.size());
            appendRaw(used);
            buffer.remove(0, int(used));
            if (parser->error() != zr_http::detail::ParseError::none)
                return false;
            if (used == 0 || parser->isDone() || (parser->isHeaderDone() && !throughBody))
                return true;
        }
        return true;
    }

    void appendRaw(qint64 bytes)
    {
        constexpr int kMaxRawBytes = 1024 * 1024;
        if (rawOverflow)
            return;
        if (raw.size() + bytes > kMaxRawBytes)
        {
            rawOverflow = true;
            raw.clear();
            return;
        }
        raw.append(buffer.constData(), int(bytes));
    }

    std::shared_ptr<WmStreamSocket> currentSocket() const
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        return socket;
    }

    // Moves the reading state (not the socket, the stop flag or the listener).
    void takeReadingStateFrom(WmTCPConnectionProcessorPrivate* other)
    {
        std::swap(parser, other->parser);
        buffer = std::move(other->buffer);
        raw = std::move(other->raw);
        rawOverflow = other->rawOverflow;
        headerPending = other->headerPending;
        hasRequest = other->hasRequest;
        session = other->session;
        keepAlive = other->keepAlive;
        everAuthenticated = other->everAuthenticated;
        std::swap(reservedBodyBytes, other->reservedBodyBytes);
        pendingOutput = std::move(other->pendingOutput);
        other->pendingOutput.clear();
        other->headerPending = false;
        other->hasRequest = false;
    }
};
