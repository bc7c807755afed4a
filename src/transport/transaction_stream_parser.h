// WmTransactionStreamParser: the reading side of a transaction stream, the body of the
// final handshake response: a "multipart/mixed" body whose every part starts with CR LF
// "--" boundary CR LF, carries header lines (Content-Length required) and exactly
// Content-Length body bytes. Optionally the whole stream is gzip (one member per part),
// and in base64 mode each part body is base64 text of length-prefixed records. It hands
// the headers of every part to the headers handler and every encoded transaction (or an
// empty keep-alive body) to the body handler, each part as soon as its body is complete.
// A live stream never ends; the closing delimiter ("--" boundary "--") ends it: isEof()
// tells, and every byte after it is ignored (the reader ends the connection).
//
// Bounded input: a part header block above 64 KiB, a Content-Length above the wire
// maximum, a record above the maximum, bad base64 or gzip make processData answer
// false; nothing larger than a bound is ever buffered. After false the parser is done.
// One stream in one thread at a time; owned by its transport.
#pragma once

#include "common/byte_stream/gzip_stream.h"
#include "common/byte_stream/sized_data_decoder.h"
#include "common/http/detail/http_stream_parser.h"
#include "common/http/http_types.h"

#include <QtCore/QByteArray>

#include <functional>
#include <memory>

namespace ec2 {

// The base64 text of a record batch of at most maxBytes, with room for its prefixes.
qint64 maxBase64WireBytes(qint64 maxBytes);

// Strict base64 (RFC 4648, no line breaks); false on any character outside the alphabet.
bool decodeBase64Strict(const QByteArray& text, QByteArray* out);

class WmMultipartStreamParser
{
public:
    using PartHandler = std::function<bool(const zr_http::HttpHeaders& headers, const QByteArray& body)>;

    WmMultipartStreamParser(qint64 maxPartBytes, PartHandler handler);

    // False when the content type is not multipart with a boundary.
    bool setContentType(const QByteArray& contentType);
    // False on malformed or oversized input, or a part refused by the handler.
    bool processData(const QByteArray& data);
    // The closing delimiter was read; nothing else is taken after it.
    bool isEof() const { return m_state == State::finished; }

private:
    enum class State { delimiter, headers, body, finished, failed };

    bool step(bool* progressed);
    bool fail();
    // The part header block when it is exactly the two standard lines with the type of
    // the part before: the headers are kept, only the length changes. Its length (0: not
    // such a block, or not whole yet) and the body length.
    int standardHeaderBlock(const char* data, int size, qint64* bodyLength) const;
    bool parseHeaderBlock(const char* data, int size, int* consumed);

    qint64 m_maxPartBytes;
    PartHandler m_handler;
    QByteArray m_boundary;
    QByteArray m_delimiter; // "--" and the boundary
    State m_state = State::delimiter;
    QByteArray m_buffer;
    int m_offset = 0;
    zr_http::HttpHeaders m_headers;
    qint64 m_bodyLength = 0;
    // m_headers holds exactly Content-Length (at m_lengthHeader) and Content-Type, whose
    // value is m_standardType: a stream whose parts carry just these two (the writer's
    // common form) parses each part header without a copy or an allocation.
    bool m_standardHeaders = false;
    QByteArray m_standardType;
    zr_http::HttpHeaders::iterator m_lengthHeader;
};

// Both parsers may check each part (or request) whole before anything of it is handed on:
// the check sees its headers and its body as received and gives the headers the handlers may
// see (the link's proof, link_mac.h); false ends the stream.
using WmPartCheck = std::function<bool(const zr_http::HttpHeaders& headers, const QByteArray& body,
    zr_http::HttpHeaders* passed)>;

class WmTransactionStreamParser
{
public:
    using HeadersHandler = std::function<void(const zr_http::HttpHeaders& headers)>;
    // One encoded transaction, or an empty keep-alive body; false ends the stream.
    using BodyHandler = std::function<bool(const QByteArray& body)>;

    WmTransactionStreamParser(qint64 maxTransactionBytes, HeadersHandler headersHandler, BodyHandler bodyHandler);

    void setPartCheck(WmPartCheck check) { m_partCheck = std::move(check); }

    bool setContentType(const QByteArray& contentType);
    // Before the first byte: the stream is a series of gzip members.
    void setGzip(bool value);
    // Part bodies are base64 text of length-prefixed records.
    void setBase64(bool value);

    bool processData(const QByteArray& data);
    // The closing delimiter was read: the peer will send nothing more on this stream.
    bool isEof() const { return m_multipart.isEof(); }

private:
    bool onPart(const zr_http::HttpHeaders& headers, const QByteArray& body);

    qint64 m_maxTransactionBytes;
    HeadersHandler m_headersHandler;
    BodyHandler m_bodyHandler;
    WmPartCheck m_partCheck;
    WmMultipartStreamParser m_multipart;
    std::unique_ptr<WmGzipUncompressor> m_gzip;
    std::unique_ptr<WmSizedDataDecoder> m_records;
    bool m_failed = false;
};

// The accepting side's reading of the requests that a peer writes on a socket of the
// connection (a second socket it opened with a POST, or the accepted socket of a
// bidirectional connection): ordinary HTTP requests one after another, each body one
// encoded transaction in the peer's data format, never base64. Hands the headers of every
// request to the headers handler, then its body to the body handler.
//
// Bounded input: a request head above 64 KiB, a body above the maximum, or a malformed
// request make processData answer false; only an incomplete head is ever held between
// calls. After false the parser is done. One stream in one thread at a time.
class WmTransactionRequestStreamParser
{
public:
    using HeadersHandler = WmTransactionStreamParser::HeadersHandler;
    using BodyHandler = WmTransactionStreamParser::BodyHandler;

    WmTransactionRequestStreamParser(qint64 maxTransactionBytes, HeadersHandler headersHandler,
        BodyHandler bodyHandler);

    void setPartCheck(WmPartCheck check) { m_partCheck = std::move(check); }

    bool processData(const QByteArray& data);
    // Requests read whole so far.
    qint64 requestCount() const { return m_requestCount; }

private:
    void startRequest();
    bool fail();

    qint64 m_maxTransactionBytes;
    HeadersHandler m_headersHandler;
    BodyHandler m_bodyHandler;
    WmPartCheck m_partCheck;
    zr_http::detail::RequestStreamParser m_parser;
    QByteArray m_buffer;
    bool m_bodyStarted = false;
    bool m_failed = false;
    qint64 m_requestCount = 0;
};

} // namespace ec2
