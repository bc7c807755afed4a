/*
 * Writes multipart parts and parses a multipart stream that arrives in pieces of any size.
 * processData appends to m_buffer and repeats step() until it asks for more bytes; step() consumes
 * one element at a time, going from delimiter to headers to body and back to the delimiter. The
 * handler runs inside processData, once for each complete part. setContentType must come first,
 * because without a boundary processData refuses all input.
 */
#include "multipart_content_parser.h"

namespace zr_http {
namespace {

constexpr int kMaxPartHeaderBytes = 64 * 1024;

} // namespace

QByteArray multipartPart(const QByteArray& boundary, const HttpHeaders& headers, const QByteArray& body)
{
    return "\r\n--" + boundary + "\r\n" + serializeHeaders(headers) + "\r\n" + body;
}

QByteArray multipartBoundary(const QByteArray& contentType)
{
    const QList<QByteArray> items = contentType.split(';');
    if (items.isEmpty() || !items.first().trimmed().toLower().startsWith("multipart/"))
        return QByteArray();
    for (int i = 1; i < items.size(); ++i)
    {
        const QByteArray item = items[i].trimmed();
        if (!item.toLower().startsWith("boundary="))
            continue;
        // sizeof counts the terminating NUL, hence the minus 1, which leaves 9 characters to skip.
        // The value is cut from the item as received, not from its lower-cased copy, because
        // boundaries are case-sensitive.
        QByteArray value = item.mid(int(sizeof("boundary=") - 1));
        // The size test keeps a lone quote, which both starts and ends the value, from being taken
        // for a pair.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return QByteArray();
}

bool MultipartContentParser::setContentType(const QByteArray& contentType)
{
    // Starts over for a new stream, also after a failure; the part handler stays set.
    m_boundary = multipartBoundary(contentType);
    m_state = State::waitingDelimiter;
    m_buffer.clear();
    return !m_boundary.isEmpty();
}

void MultipartContentParser::setPartHandler(PartHandler handler)
{
    m_handler = std::move(handler);
}

bool MultipartContentParser::processData(const QByteArray& data)
{
    if (m_state == State::failed || m_boundary.isEmpty())
        return false;
    m_buffer += data;
    bool progressed = true;
    // One piece of data can complete several parts, so this goes on until a step consumes nothing.
    while (progressed && m_state != State::finished)
    {
        progressed = false;
        // A false result means malformed input. True without progress means that the bytes so far
        // are fine but incomplete.
        if (!step(&progressed))
        {
            m_state = State::failed;
            return false;
        }
    }
    return true;
}

void MultipartContentParser::deliver(const QByteArray& body)
{
    // Without a handler the part is parsed and dropped. Both references are good only during the
    // call: the next part clears m_headers, and the body is a local of step().
    if (m_handler)
        m_handler(m_headers, body);
}

bool MultipartContentParser::step(bool* progressed)
{
    const QByteArray delimiter = "--" + m_boundary;
    switch (m_state)
    {
        case State::waitingDelimiter:
        {
            int pos = 0;
            // Skips the CR LF that belongs to the delimiter. The stream may also begin without
            // one, or carry several.
            while (m_buffer.mid(pos, 2) == "\r\n")
                pos += 2;
            const QByteArray rest = m_buffer.mid(pos);
            // The two extra bytes tell the kinds of delimiter apart: with boundary "abc", "--abc"
            // is 5 bytes and 7 are needed to see whether CR LF or "--" follows.
            const int needed = delimiter.size() + 2;
            if (rest.size() < needed)
            {
                // Wait for more when what there is may still become a delimiter.
                return rest == "\r" || delimiter.startsWith(rest)
                    || (rest.startsWith(delimiter) && (rest.mid(delimiter.size()) == "-" || rest.mid(delimiter.size()) == "\r"));
            }
            if (!rest.startsWith(delimiter))
                return false;
            const QByteArray tail = rest.mid(delimiter.size(), 2);
            if (tail == "--")
            {
                m_state = State::finished;
            }
            else if (tail == "\r\n")
            {
                m_state = State::readingHeaders;
                m_headers.clear();
            }
            else
            {
                return false;
            }
            m_buffer.remove(0, pos + needed);
            *progressed = true;
            return true;
        }
        case State::readingHeaders:
        {
            int end = -1;
            int skip = 0;
            // A part without headers has its empty line right here, as the delimiter's own CR LF
            // is already consumed. Searching for "\r\n\r\n" instead could find one inside the
            // body.
            if (m_buffer.startsWith("\r\n"))
            {
                end = 0;
                skip = 2;
            }
            else if ((end = m_buffer.indexOf("\r\n\r\n")) >= 0)
            {
                skip = 4;
            }
            // Waits for the empty line, but fails once more than 65536 bytes are pending, so an
            // endless header block cannot fill the memory.
            if (end < 0)
                return m_buffer.size() <= kMaxPartHeaderBytes;
            for (const QByteArray& line: m_buffer.left(end).split('\n'))
            {
                const QByteArray trimmed = line.trimmed();
                if (trimmed.isEmpty())
                    continue;
                const int colon = trimmed.indexOf(':');
                // Fails on a line without a colon and on one with nothing before it.
                if (colon <= 0)
                    return false;
                insertHeader(&m_headers, trimmed.left(colon).trimmed(), trimmed.mid(colon + 1).trimmed());
            }
            m_buffer.remove(0, end + skip);
            bool ok = false;
            const QByteArray length = getHeaderValue(m_headers, "Content-Length");
            m_bodyLength = length.toLongLong(&ok);
            // An empty length does not convert either, so it is told apart first: it means a body
            // delimited by the boundary, not an error.
            if (!length.isEmpty() && (!ok || m_bodyLength < 0))
                return false;
            m_state = length.isEmpty() ? State::readingDelimitedBody : State::readingSizedBody;
            *progressed = true;
            return true;
        }
        case State::readingSizedBody:
        {
            // The body is counted, not searched, so it may contain the delimiter text. A length of
            // 0 passes at once and delivers an empty body.
            if (m_buffer.size() < m_bodyLength)
                return true;
            const QByteArray body = m_buffer.left(int(m_bodyLength));
            // Buffer and state move on before the handler runs, so a handler that throws does not
            // get the same part again with the next data.
            m_buffer.remove(0, int(m_bodyLength));
            m_state = State::waitingDelimiter;
            deliver(body);
            *progressed = true;
            return true;
        }
        case State::readingDelimitedBody:
        {
            // The CR LF is part of the search, so "--" and the boundary in the middle of a line
            // remain body text. It stays in the buffer for waitingDelimiter to skip.
            const int end = m_buffer.indexOf("\r\n" + delimiter);
            if (end < 0)
                return true;
            const QByteArray body = m_buffer.left(end);
            m_buffer.remove(0, end);
            m_state = State::waitingDelimiter;
            deliver(body);
            *progressed = true;
            return true;
        }
        case State::finished:
            return true;
        case State::failed:
            return false;
    }
    return false;
}

} // namespace zr_http
