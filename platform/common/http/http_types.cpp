/*
 * Holds the header map operations, the rules for what may stand on a header line, and the writing
 * of a response head. The map's comparator ignores case, and lookup, replacement and removal all
 * rely on it. Writing goes from serializeResponseHead to serializeHeaders, which asks
 * isValidHeader about each entry. Inserting does not check, so an invalid header can sit in a map
 * and is dropped only when it is written.
 */
#include "http_types.h"

#include <cstring>

namespace zr_http {

bool CaseInsensitiveLess::operator()(const QByteArray& a, const QByteArray& b) const
{
    // Names that differ only in case are equivalent keys, so find, erase and equal_range treat
    // "Host" and "host" as one name.
    return qstricmp(a.constData(), b.constData()) < 0;
}

QByteArray getHeaderValue(const HttpHeaders& headers, const QByteArray& name)
{
    const auto it = headers.find(name);
    return it == headers.end() ? QByteArray() : it->second;
}

bool hasHeader(const HttpHeaders& headers, const QByteArray& name)
{
    return headers.find(name) != headers.end();
}

void insertHeader(HttpHeaders* headers, const QByteArray& name, const QByteArray& value)
{
    // Adds to what is there and replaces nothing: a second value of the same name goes after the
    // first.
    headers->emplace(name, value);
}

void insertOrReplaceHeader(HttpHeaders* headers, const QByteArray& name, const QByteArray& value)
{
    headers->erase(name);
    headers->emplace(name, value);
}

void removeHeader(HttpHeaders* headers, const QByteArray& name)
{
    headers->erase(name);
}

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminating NUL of its string, so NUL has to be excluded separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

} // namespace

bool isValidHeader(const QByteArray& name, const QByteArray& value)
{
    if (name.isEmpty())
        return false;
    for (const char c: name)
    {
        if (!isTokenChar(c))
            return false;
    }
    for (const char c: value)
    {
        // A CR or LF would end the line early and let the rest of the value pass for another
        // header.
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

QByteArray serializeHeaders(const HttpHeaders& headers)
{
    QByteArray out;
    for (const auto& header: headers)
    {
        if (!isValidHeader(header.first, header.second))
            continue;
        out += header.first;
        out += ": ";
        out += header.second;
        out += "\r\n";
    }
    return out;
}

bool headerValueHasToken(const QByteArray& value, const QByteArray& token)
{
    for (const QByteArray& item: value.split(','))
    {
        // Whole items are compared, so "closed" does not match "close".
        if (qstricmp(item.trimmed().constData(), token.constData()) == 0)
            return true;
    }
    return false;
}

const MimeProtoVersion http_1_0{"HTTP", "1.0"};
const MimeProtoVersion http_1_1{"HTTP", "1.1"};

namespace Method {
const QByteArray get("GET");
const QByteArray head("HEAD");
const QByteArray post("POST");
const QByteArray put("PUT");
const QByteArray delete_("DELETE");
const QByteArray options("OPTIONS");
} // namespace Method

QString normalizedPath(const QString& path)
{
    QString result = path;
    // Repeated slashes go too: "//api/x/" becomes "api/x" and "/" becomes empty. Slashes inside
    // the path stay as they are.
    while (result.startsWith(QLatin1Char('/')))
        result.remove(0, 1);
    while (result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

QString Request::path() const
{
    // Percent sequences are decoded and a trailing slash is kept, unlike in normalizedPath:
    // "/a%20b/" gives "a b/".
    QString result = url.path(QUrl::FullyDecoded);
    while (result.startsWith(QLatin1Char('/')))
        result.remove(0, 1);
    return result;
}

bool Request::isKeepAlive() const
{
    const QByteArray connection = getHeaderValue(headers, "Connection");
    // HTTP/1.1 stays open unless told otherwise. Every other version, not just 1.0, needs an
    // explicit keep-alive.
    if (version == http_1_1)
        return !headerValueHasToken(connection, "close");
    return headerValueHasToken(connection, "keep-alive");
}

namespace StatusCode {

// Takes a plain int and knows more codes than the Value enum, for example 101 and 301. An unlisted
// code still gets a non-empty text, which keeps the status line in its usual form.
QByteArray toString(int statusCode)
{
    switch (statusCode)
    {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 417: return "Expectation Failed";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

} // namespace StatusCode

QByteArray serializeResponseHead(int statusCode, const MimeProtoVersion& version, const HttpHeaders& headers)
{
    // 404 with http_1_1 gives "HTTP/1.1 404 Not Found". The text comes from the code alone; a
    // Response's reasonPhrase plays no part.
    QByteArray out = version.toString();
    out += ' ';
    out += QByteArray::number(statusCode);
    out += ' ';
    out += StatusCode::toString(statusCode);
    out += "\r\n";
    out += serializeHeaders(headers);
    // Written even when there are no headers, since this empty line marks the end of the head.
    out += "\r\n";
    return out;
}

} // namespace zr_http
