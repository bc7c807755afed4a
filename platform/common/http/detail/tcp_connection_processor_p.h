// The state of one served connection, shared between the connection processor and the
// listener, which moves it from processor to processor when a connection changes hands
// (the first request is read before the processor for its path is chosen). Touched
// only in the connection thread, except the stop flags and the socket pointer.
#pragma once

#include "http_stream_parser.h"

#include "common/http/wm_auth_session.h"
#include "common/http/wm_stream_socket.h"

#include <atomic>
#include <memory>
#include <mutex>

class WmUniversalTcpListener;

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

    int handlerId = -1;             // the listener's handler entry this processor serves
    bool handBack = false;          // a request for another handler is pending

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
        other->headerPending = false;
        other->hasRequest = false;
    }
};
