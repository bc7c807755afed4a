// Incremental HTTP/1.1 parsers over Boost.Beast, for the server's request reader and
// the clients' response reader. Bytes are pushed in; the parser stops once after the
// header so that the caller can authenticate and check limits before any body byte is
// taken. Single-threaded: one parser belongs to one connection at a time.
#pragma once

#include "common/http/http_types.h"

#include <functional>
#include <memory>

namespace zr_http::detail {

enum class ParseError
{
    none,
    malformed,
    headerTooLarge,
    bodyTooLarge,
};

class RequestStreamParser
{
public:
    RequestStreamParser();
    ~RequestStreamParser();

    // Starts a new message.
    void reset(int maxHeaderBytes, qint64 maxBodyBytes);
    // Returns the bytes taken; the rest must be fed again with more bytes after it.
    // Stops after the header until continueBody().
    qint64 feed(const char* data, qint64 size);
    void continueBody();
    // Lowers or raises the body limit before continueBody().
    void setMaxBodyBytes(qint64 maxBodyBytes);

    bool isHeaderDone() const;
    bool isDone() const;
    ParseError error() const;
    // -1 when the body is chunked or absent (then hasBody() tells).
    qint64 contentLength() const;
    bool hasBody() const;
    bool isChunked() const;

    // Method, target, version and headers once the header is done; body when done.
    zr_http::Request& request();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

class ResponseStreamParser
{
public:
    using BodyHandler = std::function<void(const char* data, qint64 size)>;

    ResponseStreamParser();
    ~ResponseStreamParser();

    // Starts a new message; a response to HEAD has no body whatever it announces.
    void reset(int maxHeaderBytes, bool headRequest, BodyHandler bodyHandler);
    qint64 feed(const char* data, qint64 size);
    // The connection closed: ends a body that runs until close, else an error.
    void feedEof();
    void continueBody();

    bool isHeaderDone() const;
    bool isDone() const;
    ParseError error() const;
    // The body runs until the connection closes.
    bool needEof() const;
    bool isKeepAlive() const;

    // Status, version and headers; the body goes to the handler.
    zr_http::Response& response();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace zr_http::detail
