// The state of one WmStreamSocket, shared by its source files (wm_stream_socket.cpp for
// plain connections, wm_stream_socket_tls.cpp for the TLS paths) and by nothing else.
// Queued completions hold it weakly, so that they do not keep the connection open.
#pragma once

#include "common/http/wm_stream_socket.h"

#include "asio_context.h"
#include "tls_session.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>

namespace wm_socket_detail {

// The room a read offers at least, whatever the buffer already holds.
constexpr int kMinReadRoom = 4096;

using Clock = std::chrono::steady_clock;

// errno value of an Asio error.
int errorOf(const boost::system::error_code& error);
// Milliseconds left before the deadline for poll(); -1 without a deadline.
int pollTimeout(int timeoutMs, Clock::time_point deadline);
// Waits for the events on the descriptor until the deadline: 1 ready, 0 timed out, -1 error
// (errno).
int pollFor(int fd, short events, int timeoutMs, Clock::time_point deadline);

} // namespace wm_socket_detail

struct WmStreamSocket::Private
{
    using TlsSession = zr_http::detail::TlsSession;

    explicit Private(std::shared_ptr<WmIoStrand> strand):
        strand(std::move(strand)),
        socket(wm_net_detail::ioContextOf(wm_net_detail::asioStrand(this->strand.get())))
    {
    }

    std::shared_ptr<WmIoStrand> strand;
    boost::asio::ip::tcp::socket socket;    // touched only in the strand
    std::atomic<int> fd{-1};                // for the blocking calls and shutdown
    std::atomic<int> recvTimeoutMs{0};
    std::atomic<int> sendTimeoutMs{0};
    std::atomic<int> lastError{0};

    // The text of the last failure that has one of its own (TLS), while it is the last one.
    std::mutex errorTextMutex;
    int errorTextCode = 0;
    QString errorText;

    // What an asynchronous read fills before its bytes are appended to the caller's buffer:
    // kept for the next read once no read holds it, so that a connection's reads allocate
    // nothing. In the strand.
    std::shared_ptr<std::vector<char>> readChunk;
    std::shared_ptr<std::vector<char>> takeReadChunk(int room)
    {
        if (!readChunk || readChunk.use_count() > 1 || readChunk->size() < size_t(room))
            readChunk = std::make_shared<std::vector<char>>(size_t(room));
        return readChunk;
    }

    void setError(int code, const QString& text)
    {
        lastError = code;
        std::lock_guard<std::mutex> lock(errorTextMutex);
        errorTextCode = code;
        errorText = text;
    }

    // Completion guard: handlers of a cancelled generation never run, and cancellation
    // waits for the one that is running.
    std::mutex handlerMutex;
    std::atomic<std::thread::id> handlerThread{};
    std::atomic<quint64> generation{0};

    wm_net_detail::Strand& asioStrand() { return wm_net_detail::asioStrand(strand.get()); }

    template<class Function>
    void runGuarded(quint64 startedGeneration, Function function)
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        if (generation.load() != startedGeneration)
            return;
        handlerThread = std::this_thread::get_id();
        function();
        handlerThread = std::thread::id();
    }

    void cancel()
    {
        ++generation;
        if (handlerThread.load() != std::this_thread::get_id())
        {
            std::lock_guard<std::mutex> waitForRunningHandler(handlerMutex);
        }
    }

    std::mutex heldMutex;
    std::shared_ptr<void> held;         // let go of once the descriptor is closed

    std::mutex addressMutex;
    WmSocketAddress localAddress;
    WmSocketAddress remoteAddress;

    void adopt(int descriptor);

    // Made by startTls before the connection's first read or write, and kept.
    std::unique_ptr<TlsSession> tls;
    TlsSession* activeTls() const { return tls && !tls->isPlain() ? tls.get() : nullptr; }

    // The TLS paths of the blocking calls.
    qint64 tlsRecv(TlsSession& session, char* buffer, qint64 size);
    bool tlsSendAll(TlsSession& session, const char* data, qint64 size);
    qint64 tlsSendSome(TlsSession& session, const char* data, qint64 size);
    bool tlsHandshake(TlsSession& session, int timeoutMs);
    bool tlsIdleUsable(TlsSession& session);
    // Polls the descriptor for what the step waits for, until the deadline; false with the
    // error kept when the wait timed out or failed.
    bool tlsWait(const TlsSession::Result& step, int timeoutMs, wm_socket_detail::Clock::time_point deadline);

    // The asynchronous TLS paths, in the strand: `attempt` runs until it no longer waits on
    // the descriptor (the strand waits for it between tries), then `finish` gets its last
    // result, or the wait's failure (errno) when waitError is not 0.
    using Attempt = std::function<TlsSession::Result(Private& self)>;
    using Finish = std::function<void(Private& self, TlsSession::Result result, int waitError)>;
    static void tlsRun(const std::weak_ptr<Private>& weak, quint64 startedGeneration, Attempt attempt,
        Finish finish);
    static void tlsReadAsync(const std::shared_ptr<Private>& self, QByteArray* buffer, IoHandler handler);
    static void tlsSendAsync(const std::shared_ptr<Private>& self, const QByteArray& data, IoHandler handler);
    // The errno or WmTlsError value of a TLS step that ended the operation; the text kept.
    int tlsFailure(TlsSession::Result result, int waitError);
};
