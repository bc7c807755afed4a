#include "http_stream_parser.h"

// Beast's parser trips GCC's flow analysis with a false maybe-uninitialized on an
// optional content length in some builds (Clang has no such warning).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace zr_http::detail {
namespace {

MimeProtoVersion versionOf(int version)
{
    return version == 10 ? http_1_0 : http_1_1;
}

QByteArray toBytes(beast::string_view text)
{
    return QByteArray(text.data(), int(text.size()));
}

ParseError parseErrorOf(const beast::error_code& error)
{
    if (error == http::error::header_limit)
        return ParseError::headerTooLarge;
    if (error == http::error::body_limit)
        return ParseError::bodyTooLarge;
    return ParseError::malformed;
}

// Feeds bytes to a Beast parser until it needs more, stops after a structured element,
// or fails; shared by both directions.
//
// Beast's chunk-header state takes the last-chunk line as seen once it has found its
// end: when it then asks for more without taking those bytes, the next call must bring
// at least as many bytes as the smallest last chunk ("0\r\n\r\n"), or it asserts (and,
// without assertions, misreads the line). So after such a call the unconsumed bytes
// are held back until that many have arrived; a valid body always has that many left,
// so this never stalls one.
constexpr std::size_t kSmallestLastChunk = 5;

// Whether Beast, asking for more, has seen the whole last-chunk line in these bytes:
// the end of the previous chunk's data (CRLF), then a line whose size is zero.
bool holdsLastChunkLine(const char* data, std::size_t size)
{
    std::size_t i = size >= 2 && data[0] == '\r' && data[1] == '\n' ? 2 : 0;
    const char* const end = data + size;
    const char crlf[] = "\r\n";
    if (std::search(data + i, end, crlf, crlf + 2) == end)
        return false;
    std::size_t digits = 0;
    for (; i < size && std::isxdigit(static_cast<unsigned char>(data[i])); ++i, ++digits)
    {
        if (data[i] != '0')
            return false;
    }
    return digits > 0;
}

// Feeds bytes to a Beast parser until it needs more, stops after a structured element,
// or fails; shared by both directions.
template<class Parser>
qint64 feedParser(Parser& parser, const char* data, qint64 size, ParseError* parseError,
    std::size_t* minNextFeed)
{
    if (std::size_t(size) < *minNextFeed)
        return 0;
    beast::error_code error;
    const std::size_t used = parser.put(boost::asio::const_buffer(data, std::size_t(size)), error);
    *minNextFeed = 0;
    if (error == http::error::need_more)
    {
        if (parser.is_header_done() && parser.chunked() && holdsLastChunkLine(data + used, std::size_t(size) - used))
            *minNextFeed = kSmallestLastChunk;
        return qint64(used);
    }
    if (error)
        *parseError = parseErrorOf(error);
    return qint64(used);
}

class RequestParser: public http::basic_parser<true>
{
public:
    zr_http::Request request;
    qint64 maxBodyBytes = 0;

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
        int version, beast::error_code&) override
    {
        request.method = toBytes(method);
        request.requestTarget = toBytes(target);
        request.url = QUrl::fromEncoded(request.requestTarget);
        request.version = versionOf(version);
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override
    {
        ec = http::error::bad_method;
    }

    void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override
    {
        insertHeader(&request.headers, toBytes(name), toBytes(value));
    }

    void on_header_impl(beast::error_code&) override {}

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override
    {
        if (length && *length > std::uint64_t(maxBodyBytes))
        {
            ec = http::error::body_limit;
            return;
        }
        // The length is within the limits and the budget of bodies in memory by now:
        // room for all of it at once spares the copies of a growing buffer (pages not
        // written yet cost no memory).
        if (length)
            request.body.reserve(int(std::min<std::uint64_t>(*length, std::numeric_limits<int>::max())));
    }

    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override
    {
        return append(body, ec);
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override
    {
        return append(body, ec);
    }

    void on_finish_impl(beast::error_code&) override {}

    std::size_t append(beast::string_view body, beast::error_code& ec)
    {
        if (qint64(request.body.size()) + qint64(body.size()) > maxBodyBytes)
        {
            ec = http::error::body_limit;
            return 0;
        }
        request.body.append(body.data(), int(body.size()));
        return body.size();
    }
};

class ResponseParser: public http::basic_parser<false>
{
public:
    zr_http::Response response;
    ResponseStreamParser::BodyHandler bodyHandler;

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code& ec) override
    {
        ec = http::error::bad_version;
    }

    void on_response_impl(int code, beast::string_view reason, int version, beast::error_code&) override
    {
        response.statusCode = code;
        response.reasonPhrase = toBytes(reason);
        response.version = versionOf(version);
    }

    void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override
    {
        insertHeader(&response.headers, toBytes(name), toBytes(value));
    }

    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override
    {
        deliver(body);
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override
    {
        deliver(body);
        return body.size();
    }

    void on_finish_impl(beast::error_code&) override {}

    void deliver(beast::string_view body)
    {
        if (bodyHandler && !body.empty())
            bodyHandler(body.data(), qint64(body.size()));
    }
};

} // namespace

struct RequestStreamParser::Impl
{
    std::unique_ptr<RequestParser> parser = std::make_unique<RequestParser>();
    ParseError error = ParseError::none;
    std::size_t minNextFeed = 0;
};

RequestStreamParser::RequestStreamParser(): d(new Impl) {}
RequestStreamParser::~RequestStreamParser() = default;

void RequestStreamParser::reset(int maxHeaderBytes, qint64 maxBodyBytes)
{
    d->parser = std::make_unique<RequestParser>();
    d->parser->header_limit(std::uint32_t(maxHeaderBytes));
    // The body limit is enforced here, after the caller has looked at the header. (An
    // empty optional would compare as smaller than any length, so no limit is the
    // largest one.)
    d->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    d->parser->maxBodyBytes = maxBodyBytes;
    d->parser->eager(false);
    d->error = ParseError::none;
    d->minNextFeed = 0;
}

qint64 RequestStreamParser::feed(const char* data, qint64 size)
{
    if (d->error != ParseError::none || d->parser->is_done())
        return 0;
    return feedParser(*d->parser, data, size, &d->error, &d->minNextFeed);
}

void RequestStreamParser::continueBody() { d->parser->eager(true); }
void RequestStreamParser::setMaxBodyBytes(qint64 maxBodyBytes) { d->parser->maxBodyBytes = maxBodyBytes; }
bool RequestStreamParser::isHeaderDone() const { return d->parser->is_header_done(); }
bool RequestStreamParser::isDone() const { return d->parser->is_done(); }
ParseError RequestStreamParser::error() const { return d->error; }

qint64 RequestStreamParser::contentLength() const
{
    const auto length = d->parser->content_length();
    return length ? qint64(*length) : -1;
}

bool RequestStreamParser::hasBody() const
{
    return d->parser->chunked() || contentLength() > 0;
}

bool RequestStreamParser::isChunked() const { return d->parser->chunked(); }

zr_http::Request& RequestStreamParser::request() { return d->parser->request; }

struct ResponseStreamParser::Impl
{
    std::unique_ptr<ResponseParser> parser = std::make_unique<ResponseParser>();
    ParseError error = ParseError::none;
    std::size_t minNextFeed = 0;
};

ResponseStreamParser::ResponseStreamParser(): d(new Impl) {}
ResponseStreamParser::~ResponseStreamParser() = default;

void ResponseStreamParser::reset(int maxHeaderBytes, bool headRequest, BodyHandler bodyHandler)
{
    d->parser = std::make_unique<ResponseParser>();
    d->parser->header_limit(std::uint32_t(maxHeaderBytes));
    d->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    d->parser->skip(headRequest);
    d->parser->eager(false);
    d->parser->bodyHandler = std::move(bodyHandler);
    d->error = ParseError::none;
    d->minNextFeed = 0;
}

qint64 ResponseStreamParser::feed(const char* data, qint64 size)
{
    if (d->error != ParseError::none || d->parser->is_done())
        return 0;
    return feedParser(*d->parser, data, size, &d->error, &d->minNextFeed);
}

void ResponseStreamParser::feedEof()
{
    if (d->error != ParseError::none || d->parser->is_done())
        return;
    // Nothing of this message arrived: the connection ended before it (Beast would take
    // the empty stream as a whole message).
    if (!d->parser->got_some())
    {
        d->error = ParseError::malformed;
        return;
    }
    beast::error_code error;
    d->parser->put_eof(error);
    if (error)
        d->error = ParseError::malformed;
}

void ResponseStreamParser::continueBody() { d->parser->eager(true); }
bool ResponseStreamParser::isHeaderDone() const { return d->parser->is_header_done(); }
bool ResponseStreamParser::isDone() const { return d->parser->is_done(); }
ParseError ResponseStreamParser::error() const { return d->error; }
bool ResponseStreamParser::needEof() const { return d->parser->is_header_done() && d->parser->need_eof(); }
bool ResponseStreamParser::isKeepAlive() const { return d->parser->is_header_done() && d->parser->keep_alive(); }
zr_http::Response& ResponseStreamParser::response() { return d->parser->response; }

} // namespace zr_http::detail

#pragma GCC diagnostic pop
