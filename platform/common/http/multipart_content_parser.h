// zr_http::MultipartContentParser and the multipart part writer: the framing of a
// long-lived multipart body ("multipart/mixed; boundary=..."), where every part starts
// with CR LF, "--", the boundary and CR LF, then header lines, an empty line and the
// body. A part with Content-Length is delivered as soon as its body is complete,
// without waiting for the next delimiter; one without is delimited by the next
// boundary. The writer and the parser agree on this form. One parser serves one stream
// in one thread at a time.
#pragma once

#include "http_types.h"

#include <functional>

namespace zr_http {

// "\r\n--" boundary "\r\n", the header lines, "\r\n", the body.
QByteArray multipartPart(const QByteArray& boundary, const HttpHeaders& headers, const QByteArray& body);
// The boundary parameter of a multipart content type; empty when there is none.
QByteArray multipartBoundary(const QByteArray& contentType);

class MultipartContentParser
{
public:
    using PartHandler = std::function<void(const HttpHeaders& headers, const QByteArray& body)>;

    // False when the content type is not multipart with a boundary.
    bool setContentType(const QByteArray& contentType);
    void setPartHandler(PartHandler handler);
    // False on malformed input; the parser is then done.
    bool processData(const QByteArray& data);
    // The closing delimiter ("--boundary--") was read.
    bool isEof() const { return m_state == State::finished; }
    // Headers of the part being delivered (or the last one).
    const HttpHeaders& prevFrameHeaders() const { return m_headers; }

private:
    enum class State
    {
        waitingDelimiter,
        readingHeaders,
        readingSizedBody,
        readingDelimitedBody,
        finished,
        failed,
    };

    bool step(bool* progressed);
    void deliver(const QByteArray& body);

    QByteArray m_boundary;
    PartHandler m_handler;
    State m_state = State::waitingDelimiter;
    QByteArray m_buffer;
    HttpHeaders m_headers;
    qint64 m_bodyLength = 0;
};

} // namespace zr_http
