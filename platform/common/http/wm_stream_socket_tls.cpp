// WmStreamSocket over TLS: setting the session up, and the TLS paths of the blocking and
// asynchronous calls. Each step of the session does what it can at once; a blocking call
// polls the descriptor between steps within its timeout, an asynchronous one waits for it
// in the strand, so no network I/O thread ever waits for a peer.
#include "wm_stream_socket.h"

#include "detail/stream_socket_p.h"
#include "wm_tls_context.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <poll.h>

#include <cerrno>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace wm_socket_detail;
using Step = zr_http::detail::TlsSession::Step;
using Result = zr_http::detail::TlsSession::Result;

namespace {

// These two steps mean the session stopped because the descriptor was not ready. The same call has
// to be repeated after a wait. Done, closed and failed results end the loop that asked.
bool isWait(const Result& result)
{
    return result.step == Step::wantRead || result.step == Step::wantWrite;
}

// Meaningful for results that pass isWait(); anything else also maps to POLLIN. The direction
// comes from the session and not from the call, since a TLS read may need to write first and a
// write may need to read.
short pollEventsOf(const Result& result)
{
    return result.step == Step::wantWrite ? POLLOUT : POLLIN;
}

const QString kClosedInHandshake = QStringLiteral("the peer closed the connection during the TLS handshake");

} // namespace

bool WmStreamSocket::startTls(std::shared_ptr<WmTlsContext> context, const QString& peerHostName)
{
    // A missing context and a second call both return false without recording an error, so
    // lastError() explains a refusal only when making the session itself failed.
    if (!context || d->tls)
        return false;
    // The session gets the address of the descriptor field, not its number, so it must not outlive
    // the Private that holds both.
    auto session = std::make_unique<Private::TlsSession>(std::move(context), &d->fd, peerHostName);
    if (!session->isValid())
    {
        d->setError(WmTlsError::handshakeFailed, QStringLiteral("cannot make a TLS session"));
        return false;
    }
    // Stored only once valid: after a failed attempt the socket is still plain and startTls() may
    // be called again.
    d->tls = std::move(session);
    return true;
}

bool WmStreamSocket::isTls() const
{
    return d->activeTls() != nullptr;
}

bool WmStreamSocket::handshake(int timeoutMs)
{
    Private::TlsSession* tls = d->activeTls();
    if (!tls || d->fd < 0)
    {
        // With no session in use the error is handshakeFailed, even if the descriptor is closed
        // too; EBADF means there is a session but no open descriptor.
        d->setError(tls ? EBADF : WmTlsError::handshakeFailed, QString());
        return false;
    }
    return d->tlsHandshake(*tls, timeoutMs);
}

void WmStreamSocket::handshakeAsync(ConnectHandler handler)
{
    // Taken at the call, not when the posted step runs, so a cancellation that falls between the
    // two already makes this operation stale.
    const quint64 generation = d->generation;
    std::weak_ptr<Private> weak = d;
    asio::post(d->asioStrand(),
        [weak, generation, handler = std::move(handler)]() mutable
        {
            const auto self = weak.lock();
            if (!self)
                return;
            // Looked at in the strand, so a missing session reaches the caller through the
            // handler, like any other outcome, and not from inside handshakeAsync().
            if (!self->activeTls())
            {
                self->setError(WmTlsError::handshakeFailed, QStringLiteral("no TLS session was started"));
                self->runGuarded(generation, [&]() { handler(WmTlsError::handshakeFailed); });
                return;
            }
            Private::tlsRun(weak, generation,
                [](Private& d)
                {
                    // The whole lambda runs again after each wait. Detection has to finish before
                    // the handshake may start, and its unfinished result is returned as it is, so
                    // that tlsRun() waits or fails on it.
                    if (d.tls->needsDetection())
                    {
                        const Result detected = d.tls->detectClientHello();
                        if (detected.step != Step::done)
                            return detected;
                    }
                    return d.tls->handshake();
                },
                [generation, handler = std::move(handler)](Private& d, Result result, int waitError)
                {
                    d.runGuarded(generation,
                        [&]()
                        {
                            // tlsFailure() is called inside the guard, so a handshake cancelled
                            // meanwhile does not overwrite the socket's last error.
                            handler(result.step == Step::done && !waitError ? 0 : d.tlsFailure(result, waitError));
                        });
                });
        });
}

// ---------------------------------------------------------------------------------------
// Blocking

bool WmStreamSocket::Private::tlsWait(const Result& step, int timeoutMs, Clock::time_point deadline)
{
    // Both values are passed on because a timeout of 0 means no limit, which the deadline alone,
    // then equal to the starting time, could not express.
    const int ready = pollFor(fd, pollEventsOf(step), timeoutMs, deadline);
    if (ready > 0)
        return true;
    setError(ready == 0 ? ETIMEDOUT : errno, QString());
    return false;
}

bool WmStreamSocket::Private::tlsHandshake(TlsSession& session, int timeoutMs)
{
    // One deadline covers the whole handshake, however many rounds it takes: with 5000 ms, waits
    // of 2000 and 2500 ms leave 500 ms for the next one.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // When nothing is to be detected, a ready-made done result leads straight to the
        // handshake. When detection has to wait, the handshake is skipped in this round and the
        // wait below is for the client's first byte.
        Result result = session.needsDetection() ? session.detectClientHello() : Result{Step::done, 0};
        if (result.step == Step::done)
            result = session.handshake();
        if (result.step == Step::done)
            return true;
        if (!isWait(result))
        {
            tlsFailure(result, 0);
            return false;
        }
        if (!tlsWait(result, timeoutMs, deadline))
            return false;
    }
}

qint64 WmStreamSocket::Private::tlsRecv(TlsSession& session, char* buffer, qint64 size)
{
    // Read once: a timeout changed during the call applies from the next call on.
    const int timeoutMs = recvTimeoutMs;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        Result result = session.needsDetection() ? session.detectClientHello() : session.read(buffer, size);
        if (result.step == Step::done && result.bytes == 0)
            continue;   // TLS it is: now the data
        if (result.step == Step::done)
            return result.bytes;
        // The end of the peer's data is a normal outcome, so the last error is left alone.
        if (result.step == Step::closed)
            return 0;
        if (!isWait(result))
        {
            tlsFailure(result, 0);
            return -1;
        }
        if (!tlsWait(result, timeoutMs, deadline))
            return -1;
    }
}

bool WmStreamSocket::Private::tlsSendAll(TlsSession& session, const char* data, qint64 size)
{
    const int timeoutMs = sendTimeoutMs;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A write may take part of the data: if 16384 of 40000 bytes are taken, the next round offers
    // the remaining 23616. After a wait, data and size are unchanged, so the same bytes are
    // offered again. False can therefore come after part of the data has gone out, and the caller
    // is not told how much.
    while (size > 0)
    {
        const Result result = session.write(data, size);
        if (result.step == Step::done)
        {
            data += result.bytes;
            size -= result.bytes;
            // The timeout bounds a stall, not the whole transfer.
            deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
            continue;
        }
        if (!isWait(result))
        {
            tlsFailure(result, 0);
            return false;
        }
        if (!tlsWait(result, timeoutMs, deadline))
            return false;
    }
    return true;
}

qint64 WmStreamSocket::Private::tlsSendSome(TlsSession& session, const char* data, qint64 size)
{
    qint64 total = 0;
    while (total < size)
    {
        const Result result = session.write(data + total, size - total);
        if (result.step == Step::done)
        {
            total += result.bytes;
            continue;
        }
        if (isWait(result))
            break;      // the rest, beginning with the same bytes, goes with a later write
        // A failure after some progress returns the count and records no error; -1 is kept for a
        // call that moved nothing. A session that is merely not ready gives 0 instead.
        if (total == 0)
        {
            tlsFailure(result, 0);
            return -1;
        }
        break;
    }
    return total;
}

// Idle means no byte of data: records without data (a session ticket) are taken here.
bool WmStreamSocket::Private::tlsIdleUsable(TlsSession& session)
{
    // Bytes the session has already taken from the descriptor would not show up in poll(), so they
    // are asked for first.
    if (session.hasBufferedData())
        return false;
    pollfd item{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&item, 1, 0) == 0)
        return true;
    // Checked before reading: a connection the peer has closed is unusable whatever is still
    // waiting in it.
    if (item.revents & (POLLRDHUP | POLLHUP | POLLERR))
        return false;
    char probe = 0;
    // Reading one byte makes the session work through the waiting records. If it then wants more
    // input, they carried no data and the connection stays usable. If a byte of data does arrive,
    // it is lost in probe, so after false the connection must not be read further.
    const Result result = session.read(&probe, 1);
    return result.step == Step::wantRead && !session.hasBufferedData();
}

int WmStreamSocket::Private::tlsFailure(Result result, int waitError)
{
    // The first cause that applies wins: the wait's error, then a close by the peer, then the
    // session's own error, then EIO. The code returned is thus never 0, and a handler cannot take
    // a failure for success.
    int code = waitError;
    QString text;
    if (!code && result.step == Step::closed)
    {
        // Both read paths handle a close themselves, so here it interrupted a handshake or a
        // write: EPIPE once the session is established, handshakeFailed with its own text before
        // that.
        const bool established = tls && tls->isEstablished();
        code = established ? EPIPE : WmTlsError::handshakeFailed;
        text = established ? QString() : kClosedInHandshake;
    }
    if (!code)
    {
        code = tls ? tls->error() : EIO;
        text = tls ? tls->errorText() : QString();
    }
    if (!code)
        code = EIO;
    setError(code, text);
    return code;
}

// ---------------------------------------------------------------------------------------
// Asynchronous, in the strand

void WmStreamSocket::Private::tlsRun(const std::weak_ptr<Private>& weak, quint64 startedGeneration,
    Attempt attempt, Finish finish)
{
    // Runs in the strand, once at the start and again after each wait. The attempt starts from its
    // top every time, so progress that must survive a wait belongs in state it shares, as the
    // offset in tlsSendAsync() does.
    const auto self = weak.lock();
    if (!self || self->generation != startedGeneration)
        return;     // cancelled: no handler runs, and no more data is taken
    const Result result = attempt(*self);
    if (!isWait(result))
    {
        finish(*self, result, 0);
        return;
    }
    const auto wait = result.step == Step::wantWrite ? tcp::socket::wait_write : tcp::socket::wait_read;
    // The wait reports readiness and moves no bytes; those are left to the session. The pending
    // wait owns attempt and finish but refers to the socket weakly, so waiting does not keep the
    // connection open.
    self->socket.async_wait(wait, asio::bind_executor(self->asioStrand(),
        [weak, startedGeneration, attempt = std::move(attempt), finish = std::move(finish)](
            const boost::system::error_code& error) mutable
        {
            if (error)
            {
                // A wait cancelled with its operation ends it without a word: its error
                // (operation_aborted) is no failure of the next one.
                const auto self = weak.lock();
                if (self && self->generation == startedGeneration)
                    finish(*self, Result(), errorOf(error));
                return;
            }
            // Starts over from the checks at the top, so a cancellation during the wait is noticed
            // before the session is touched again.
            tlsRun(weak, startedGeneration, std::move(attempt), std::move(finish));
        }));
}

void WmStreamSocket::Private::tlsReadAsync(const std::shared_ptr<Private>& self, QByteArray* buffer,
    IoHandler handler)
{
    const quint64 generation = self->generation;
    // Measured during the call, while the caller still has the buffer to itself. With capacity
    // 10000 and size 2000 the room is 8000; with little spare capacity it is kMinReadRoom.
    const int room = std::max(kMinReadRoom, int(buffer->capacity() - buffer->size()));
    std::weak_ptr<Private> weak = self;
    // Posted, never run in the caller: data may be waiting in the session already, and the
    // handler must not run inside the call that asked for it.
    asio::post(self->asioStrand(),
        [weak, generation, buffer, room, handler = std::move(handler)]() mutable
        {
            const auto self = weak.lock();
            if (!self)
                return;
            // Data lands in this chunk first, shared by attempt and finish. The caller's buffer is
            // touched only inside the guard, because after a cancellation it may no longer exist.
            auto chunk = self->takeReadChunk(room);
            tlsRun(weak, generation,
                [chunk](Private& d)
                {
                    if (d.tls->needsDetection())
                    {
                        const Result detected = d.tls->detectClientHello();
                        if (detected.step != Step::done)
                            return detected;
                    }
                    return d.tls->read(chunk->data(), qint64(chunk->size()));
                },
                [generation, buffer, chunk, handler = std::move(handler)](Private& d, Result result, int waitError)
                {
                    // The failure is kept only for a read not cancelled meanwhile.
                    d.runGuarded(generation,
                        [&]()
                        {
                            const bool closed = !waitError && result.step == Step::closed;
                            // A close is not an error: the handler gets code 0 with 0 bytes. A
                            // read of 300 bytes gives 0 and 300, a failure its code and 0.
                            const int code = waitError || (result.step != Step::done && !closed)
                                ? d.tlsFailure(result, waitError) : 0;
                            const qint64 bytes = code || closed ? 0 : result.bytes;
                            // Appended before the handler runs, so the handler finds the new data
                            // in the buffer.
                            if (bytes > 0)
                                buffer->append(chunk->data(), int(bytes));
                            handler(code, bytes);
                        });
                });
        });
}

void WmStreamSocket::Private::tlsSendAsync(const std::shared_ptr<Private>& self, const QByteArray& data,
    IoHandler handler)
{
    const quint64 generation = self->generation;
    std::weak_ptr<Private> weak = self;
    // Held until the operation ends, so the caller may let go of its data at once and a repeated
    // write offers the same bytes.
    auto payload = std::make_shared<QByteArray>(data);
    // Shared by the attempt, which advances it across waits, and the finish, which reports it.
    auto offset = std::make_shared<qint64>(0);
    asio::post(self->asioStrand(),
        [weak, generation, payload, offset, handler = std::move(handler)]() mutable
        {
            tlsRun(weak, generation,
                [payload, offset](Private& d)
                {
                    // Goes on until the session has to wait: if 32768 of 50000 bytes are taken
                    // before that, the next attempt resumes with the remaining 17232. An empty
                    // payload skips the loop and completes with 0 bytes.
                    while (*offset < payload->size())
                    {
                        const Result written = d.tls->write(payload->constData() + *offset, payload->size() - *offset);
                        if (written.step != Step::done)
                            return written;
                        *offset += written.bytes;
                    }
                    return Result{Step::done, *offset};
                },
                [generation, offset, handler = std::move(handler)](Private& d, Result result, int waitError)
                {
                    d.runGuarded(generation,
                        [&]()
                        {
                            // On failure the handler gets, beside the error, the number of bytes
                            // the session had taken, which does not prove that the peer received
                            // them.
                            handler(result.step == Step::done && !waitError ? 0 : d.tlsFailure(result, waitError),
                                *offset);
                        });
                });
        });
}
