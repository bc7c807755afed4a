/*
 * Turns a byte stream into headers and transaction bodies, in two forms: multipart parts or
 * consecutive HTTP requests. For multipart, bytes pass through the optional gzip stage into a
 * buffered state machine that cycles delimiter, headers, body; onPart then checks each part, hands
 * on its headers and decodes base64 records if that mode is set. For requests, a buffer feeds an
 * HTTP parser that is reset after each request. The content type must be set before multipart
 * data, since the delimiter comes from it. Any refusal by a bound, a check or a body handler is
 * remembered, and later calls answer false.
 */
#include "transaction_stream_parser.h"

#include "common/http/multipart_content_parser.h"

#include <algorithm>
#include <cstring>

namespace ec2 {
namespace {

constexpr int kMaxPartHeaderBytes = 64 * 1024;

// Compacts the buffer once the consumed front is large, so parsing stays linear.
void compact(QByteArray* buffer, int* offset)
{
    // A small consumed front stays in place, because removing it moves all the bytes behind it.
    // With 100 of 500 bytes consumed nothing happens; at 65536 consumed, or when all is consumed,
    // the front goes.
    if (*offset > 0 && (*offset >= 64 * 1024 || *offset == buffer->size()))
    {
        buffer->remove(0, *offset);
        *offset = 0;
    }
}

} // namespace

qint64 maxBase64WireBytes(qint64 maxBytes)
{
    // Each started group of 3 bytes becomes 4 characters, plus 16 spare. For 100: 102 / 3 = 34
    // groups, 136 characters, 152 in total.
    return (maxBytes + 2) / 3 * 4 + 16;
}

bool decodeBase64Strict(const QByteArray& text, QByteArray* out)
{
    // Without the abort flag Qt skips characters outside the alphabet and decodes the rest. On
    // failure out is left untouched.
    const QByteArray::FromBase64Result result =
        QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    *out = result.decoded;
    return true;
}

WmMultipartStreamParser::WmMultipartStreamParser(qint64 maxPartBytes, PartHandler handler):
    m_maxPartBytes(maxPartBytes),
    m_handler(std::move(handler))
{
}

bool WmMultipartStreamParser::setContentType(const QByteArray& contentType)
{
    m_boundary = zr_http::multipartBoundary(contentType);
    m_delimiter = "--" + m_boundary;
    // An empty boundary would leave "--" as the delimiter, so the parser starts out failed
    // instead. A usable one restarts it whatever its former state.
    m_state = m_boundary.isEmpty() ? State::failed : State::delimiter;
    m_buffer.clear();
    m_offset = 0;
    m_headers.clear();
    // m_lengthHeader pointed into the headers just cleared, so the fast path must stay off until a
    // general parse sets it again.
    m_standardHeaders = false;
    return !m_boundary.isEmpty();
}

bool WmMultipartStreamParser::fail()
{
    m_state = State::failed;
    m_buffer.clear();
    m_offset = 0;
    return false;
}

bool WmMultipartStreamParser::processData(const QByteArray& data)
{
    if (m_state == State::failed)
        return false;
    if (m_state == State::finished)
        return true;
    m_buffer.append(data);
    bool progressed = true;
    // One call may carry many parts or a fraction of one. A step that succeeds without progress
    // means more bytes are needed, and the loop ends with its state kept for the next call.
    while (progressed && m_state != State::finished)
    {
        progressed = false;
        if (!step(&progressed))
            return fail();
    }
    compact(&m_buffer, &m_offset);
    return true;
}

namespace {

constexpr char kLengthLine[] = "Content-Length: ";
constexpr int kLengthLineBytes = int(sizeof(kLengthLine) - 1);
constexpr char kTypeLine[] = "\r\nContent-Type: ";
constexpr int kTypeLineBytes = int(sizeof(kTypeLine) - 1);
// More digits than this are left to the general parse (and its bound).
constexpr int kMaxLengthDigits = 18;

} // namespace

int WmMultipartStreamParser::standardHeaderBlock(const char* data, int size, qint64* bodyLength) const
{
    // The fast path compares bytes exactly, including letter case and spacing. Any difference
    // gives 0, which only sends the block to the general parse and is not an error.
    if (!m_standardHeaders || size < kLengthLineBytes || std::memcmp(data, kLengthLine, kLengthLineBytes) != 0)
        return 0;
    int pos = kLengthLineBytes;
    qint64 length = 0;
    // 18 digits cannot overflow a qint64, so the loop needs no overflow check.
    const int digitsEnd = std::min(size, pos + kMaxLengthDigits);
    for (; pos < digitsEnd && data[pos] >= '0' && data[pos] <= '9'; ++pos)
        length = length * 10 + (data[pos] - '0');
    // Refuses a length with no digits, and one whose 19th character is still a digit, which would
    // otherwise be cut short.
    if (pos == kLengthLineBytes || (pos < size && data[pos] >= '0' && data[pos] <= '9'))
        return 0;
    const int typeBytes = m_standardType.size();
    // For "Content-Length: 120" and the type "application/json": 16 + 3 digits, 16 for the type
    // line's start, 16 for its value and 4 for the blank line make 55.
    const int blockBytes = pos + kTypeLineBytes + typeBytes + 4;
    if (size < blockBytes || std::memcmp(data + pos, kTypeLine, kTypeLineBytes) != 0
        || std::memcmp(data + pos + kTypeLineBytes, m_standardType.constData(), size_t(typeBytes)) != 0
        || std::memcmp(data + blockBytes - 4, "\r\n\r\n", 4) != 0)
    {
        return 0;
    }
    *bodyLength = length;
    return blockBytes;
}

// The general parse of a part header block: line by line in place, only the names and
// values copied. consumed stays 0 while the block is not whole.
bool WmMultipartStreamParser::parseHeaderBlock(const char* data, int size, int* consumed)
{
    // The view shares the buffer's memory without owning it, so it is valid only while m_buffer is
    // unchanged.
    const QByteArray view = QByteArray::fromRawData(data, size);
    int end = -1;
    int skip = 0;
    if (view.startsWith("\r\n"))
    {
        end = 0;
        skip = 2;
    }
    else if ((end = view.indexOf("\r\n\r\n")) >= 0)
    {
        skip = 4;
    }
    if (end < 0)
        return size <= kMaxPartHeaderBytes;
    // The check above bounds only an unfinished block; a whole one that arrived in a single piece
    // can still be too long.
    if (end > kMaxPartHeaderBytes)
        return false;
    m_headers.clear();
    // Cleared before the parse can fail, because clearing m_headers has invalidated the iterator
    // in m_lengthHeader.
    m_standardHeaders = false;
    for (int lineStart = 0; lineStart < end;)
    {
        int lineEnd = view.indexOf('\n', lineStart);
        // The last line's LF lies past end, so the line is cut at end. The CR left on the other
        // lines goes with trimmed().
        if (lineEnd < 0 || lineEnd > end)
            lineEnd = end;
        const QByteArray line = QByteArray::fromRawData(data + lineStart, lineEnd - lineStart).trimmed();
        lineStart = lineEnd + 1;
        if (line.isEmpty())
            continue;
        const int colon = line.indexOf(':');
        // Refuses a line without a colon (-1) and one with an empty name (0).
        if (colon <= 0)
            return false;
        zr_http::insertHeader(&m_headers, QByteArray(line.constData(), colon).trimmed(),
            QByteArray(line.constData() + colon + 1, line.size() - colon - 1).trimmed());
    }
    // The writer always sends the length; without it a part could grow without bound.
    const auto length = m_headers.find("Content-Length");
    if (length == m_headers.end())
        return false;
    bool ok = false;
    m_bodyLength = length->second.toLongLong(&ok);
    if (!ok || m_bodyLength < 0 || m_bodyLength > m_maxPartBytes)
        return false;
    const auto type = m_headers.find("Content-Type");
    // The names must match in exact case too, since the fast path compares them byte for byte. A
    // third header would be missed there, so it keeps the general parse in use.
    if (m_headers.size() == 2 && type != m_headers.end() && length->first == "Content-Length"
        && type->first == "Content-Type")
    {
        // The next parts are likely to look the same: they take the fast path.
        m_standardHeaders = true;
        m_standardType = type->second;
        m_lengthHeader = length;
    }
    *consumed = end + skip;
    return true;
}

bool WmMultipartStreamParser::step(bool* progressed)
{
    const char* const data = m_buffer.constData() + m_offset;
    const int size = m_buffer.size() - m_offset;
    switch (m_state)
    {
        case State::delimiter:
        {
            // Every part starts with CR LF; empty lines before a delimiter are tolerated.
            int pos = 0;
            while (pos + 1 < size && data[pos] == '\r' && data[pos + 1] == '\n')
                pos += 2;
            if (pos > 0)
            {
                // The line ends are consumed as a step of their own, so the delimiter comparison
                // always starts at the first byte of data.
                m_offset += pos;
                *progressed = true;
                return true;
            }
            const int delimiterBytes = m_delimiter.size();
            const char* const delimiter = m_delimiter.constData();
            // Not enough yet: wait while what there is can still become a delimiter.
            if (size < delimiterBytes + 2)
            {
                // A lone CR may be the first half of a CR LF that was split between two calls.
                if (size == 1 && data[0] == '\r')
                    return true;
                const int common = std::min(size, delimiterBytes);
                // With "--ab" expected, "--a" waits for more, while "--x" fails at once. An empty
                // buffer compares zero bytes and waits.
                return std::memcmp(data, delimiter, size_t(common)) == 0;
            }
            if (std::memcmp(data, delimiter, size_t(delimiterBytes)) != 0)
                return false;
            const char* const tail = data + delimiterBytes;
            if (tail[0] == '-' && tail[1] == '-')
                m_state = State::finished;
            else if (tail[0] == '\r' && tail[1] == '\n')
                m_state = State::headers;
            else
                return false;
            m_offset += delimiterBytes + 2;
            *progressed = true;
            return true;
        }
        case State::headers:
        {
            qint64 bodyLength = 0;
            int consumed = standardHeaderBlock(data, size, &bodyLength);
            if (consumed > 0)
            {
                if (bodyLength > m_maxPartBytes)
                    return false;
                // The value is rewritten in place: no allocation unless a handler kept a copy.
                QByteArray& value = m_lengthHeader->second;
                // Subtracts the fixed pieces to get the digit count back: 55 - 16 - 16 - 16 - 4 =
                // 3. Copying the digits keeps the header text equal to what was sent.
                const int digits = consumed - kLengthLineBytes - kTypeLineBytes - m_standardType.size() - 4;
                value.resize(digits);
                std::memcpy(value.data(), data + kLengthLineBytes, size_t(digits));
                m_bodyLength = bodyLength;
            }
            else
            {
                if (!parseHeaderBlock(data, size, &consumed))
                    return false;
                if (consumed == 0)
                    return true; // the block is not whole yet
            }
            m_offset += consumed;
            m_state = State::body;
            *progressed = true;
            return true;
        }
        case State::body:
        {
            // The length has already passed the part bound, which limits how much is collected
            // here. A length of 0 goes straight on with an empty body.
            if (size < m_bodyLength)
                return true;
            // A deep copy, so a handler may keep the body after compact() has moved the buffer.
            const QByteArray body(data, int(m_bodyLength));
            m_offset += int(m_bodyLength);
            m_state = State::delimiter;
            *progressed = true;
            return !m_handler || m_handler(m_headers, body);
        }
        case State::finished:
            return true;
        case State::failed:
            return false;
    }
    return false;
}

// The part bound is the base64 size in both modes, because setBase64 may come later; onPart
// applies the tighter bound to raw bodies. The lambda captures this, so the object must stay at
// its address.
WmTransactionStreamParser::WmTransactionStreamParser(qint64 maxTransactionBytes, HeadersHandler headersHandler,
    BodyHandler bodyHandler):
    m_maxTransactionBytes(maxTransactionBytes),
    m_headersHandler(std::move(headersHandler)),
    m_bodyHandler(std::move(bodyHandler)),
    m_multipart(maxBase64WireBytes(maxTransactionBytes),
        [this](const zr_http::HttpHeaders& headers, const QByteArray& body) { return onPart(headers, body); })
{
}

bool WmTransactionStreamParser::setContentType(const QByteArray& contentType)
{
    return m_multipart.setContentType(contentType);
}

void WmTransactionStreamParser::setGzip(bool value)
{
    if (!value)
    {
        m_gzip.reset();
        return;
    }
    // The uncompressor passes each piece of plain data to the multipart parser, whose answer goes
    // back through it.
    m_gzip = std::make_unique<WmGzipUncompressor>(
        [this](const QByteArray& piece) { return m_multipart.processData(piece); });
}

void WmTransactionStreamParser::setBase64(bool value)
{
    if (!value)
    {
        m_records.reset();
        return;
    }
    m_records = std::make_unique<WmSizedDataDecoder>(m_maxTransactionBytes,
        [this](const QByteArray& record) { return m_bodyHandler(record); });
}

bool WmTransactionStreamParser::processData(const QByteArray& data)
{
    if (m_failed)
        return false;
    const bool ok = m_gzip ? m_gzip->processData(data) : m_multipart.processData(data);
    // Nothing in this class clears the flag again, so one failure is final even if a new content
    // type is set.
    m_failed = !ok;
    return ok;
}

bool WmTransactionStreamParser::onPart(const zr_http::HttpHeaders& headers, const QByteArray& body)
{
    // The check comes before both handlers, so a refused part reaches neither. With a check set,
    // only the headers it passed are handed on.
    if (m_partCheck)
    {
        zr_http::HttpHeaders passed;
        if (!m_partCheck(headers, body, &passed))
            return false;
        if (m_headersHandler && !passed.empty())
            m_headersHandler(passed);
    }
    else if (m_headersHandler && !headers.empty())
    {
        m_headersHandler(headers);
    }
    // The multipart parser let through up to the larger base64 size, so a raw body is measured
    // here against the real maximum.
    if (!m_records)
        return body.size() <= m_maxTransactionBytes && m_bodyHandler(body);
    if (body.isEmpty())
        return m_bodyHandler(body); // keep-alive: no prefix, nothing to decode
    QByteArray decoded;
    if (!decodeBase64Strict(body, &decoded))
        return false;
    return m_records->processData(decoded);
}

WmTransactionRequestStreamParser::WmTransactionRequestStreamParser(qint64 maxTransactionBytes,
    HeadersHandler headersHandler, BodyHandler bodyHandler):
    m_maxTransactionBytes(maxTransactionBytes),
    m_headersHandler(std::move(headersHandler)),
    m_bodyHandler(std::move(bodyHandler))
{
    startRequest();
}

void WmTransactionRequestStreamParser::startRequest()
{
    // Both bounds are given before any byte of the request is read, so the parser can refuse an
    // oversized head or body by itself.
    m_parser.reset(kMaxPartHeaderBytes, m_maxTransactionBytes);
    m_bodyStarted = false;
}

bool WmTransactionRequestStreamParser::fail()
{
    m_failed = true;
    m_buffer.clear();
    return false;
}

bool WmTransactionRequestStreamParser::processData(const QByteArray& data)
{
    if (m_failed)
        return false;
    m_buffer.append(data.constData(), data.size());
    int offset = 0;
    for (;;)
    {
        // feed may take only part of what it is given, so offset moves by what was taken and the
        // loop calls it again with the rest.
        const qint64 taken = m_parser.feed(m_buffer.constData() + offset, m_buffer.size() - offset);
        offset += int(taken);
        if (m_parser.error() != zr_http::detail::ParseError::none)
            return fail();
        if (m_parser.isHeaderDone() && !m_bodyStarted)
        {
            // The parser stops once after the head; the body limit is already set.
            m_bodyStarted = true;
            m_parser.continueBody();
            continue;
        }
        if (m_parser.isDone())
        {
            // Counted before the check and the handlers, so a request they refuse is included.
            ++m_requestCount;
            const zr_http::Request& request = m_parser.request();
            zr_http::HttpHeaders passed;
            if (m_partCheck && !m_partCheck(request.headers, request.body, &passed))
                return fail();
            const zr_http::HttpHeaders& handed = m_partCheck ? passed : request.headers;
            if (m_headersHandler && !handed.empty())
                m_headersHandler(handed);
            if (!m_bodyHandler(request.body))
                return fail();
            // Must follow the handlers: request refers to data inside m_parser, which the reset
            // prepares for the next request.
            startRequest();
            continue;
        }
        // No bytes taken and no change of stage: the parser needs more input than the buffer
        // holds.
        if (taken == 0)
            break;
    }
    // What is left is the start of a head (the parser takes body bytes as they come).
    m_buffer.remove(0, offset);
    return m_buffer.size() <= kMaxPartHeaderBytes || fail();
}

} // namespace ec2
