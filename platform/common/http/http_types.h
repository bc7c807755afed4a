// zr_http types shared by the server and the clients: header maps, the protocol
// version, requests, responses and status texts. Value types; no locking.
// Header maps keep names case-insensitively ordered and values of one name in the
// order of insertion, which is also the order in which they are written.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <map>

namespace zr_http {

struct CaseInsensitiveLess
{
    bool operator()(const QByteArray& a, const QByteArray& b) const;
};

using HttpHeaders = std::multimap<QByteArray, QByteArray, CaseInsensitiveLess>;
using HttpHeader = HttpHeaders::value_type;

// First value of the header with that name (any case); empty when absent.
QByteArray getHeaderValue(const HttpHeaders& headers, const QByteArray& name);
bool hasHeader(const HttpHeaders& headers, const QByteArray& name);
void insertHeader(HttpHeaders* headers, const QByteArray& name, const QByteArray& value);
// Removes every header of that name, then inserts the one value.
void insertOrReplaceHeader(HttpHeaders* headers, const QByteArray& name, const QByteArray& value);
void removeHeader(HttpHeaders* headers, const QByteArray& name);

// A token name and a value without CR, LF or NUL: what may go on a header line.
bool isValidHeader(const QByteArray& name, const QByteArray& value);
// "Name: value\r\n" for every header, in map order; invalid headers are skipped.
QByteArray serializeHeaders(const HttpHeaders& headers);

// True when the comma-separated header value lists the token (any case), e.g.
// "Connection: keep-alive, Upgrade" lists "upgrade".
bool headerValueHasToken(const QByteArray& value, const QByteArray& token);

// A handler path as registered and looked up: without leading and trailing '/'.
QString normalizedPath(const QString& path);

struct MimeProtoVersion
{
    QByteArray protocol;
    QByteArray version;

    QByteArray toString() const { return protocol + '/' + version; }
    bool operator==(const MimeProtoVersion& other) const
    {
        return protocol == other.protocol && version == other.version;
    }
    bool operator!=(const MimeProtoVersion& other) const { return !(*this == other); }
};

extern const MimeProtoVersion http_1_0;
extern const MimeProtoVersion http_1_1;

namespace Method {
extern const QByteArray get;
extern const QByteArray head;
extern const QByteArray post;
extern const QByteArray put;
extern const QByteArray delete_;
extern const QByteArray options;
} // namespace Method

struct Request
{
    QByteArray method;
    QByteArray requestTarget;   // as received: "/ec2/getCameras?format=json"
    QUrl url;                   // requestTarget parsed; path and query
    MimeProtoVersion version = http_1_1;
    HttpHeaders headers;
    QByteArray body;

    // The decoded path without the leading '/': "ec2/getCameras".
    QString path() const;
    QUrlQuery query() const { return QUrlQuery(url); }
    // HTTP/1.1 without "Connection: close", or HTTP/1.0 with "Connection: keep-alive".
    bool isKeepAlive() const;
};

struct Response
{
    int statusCode = 0;
    QByteArray reasonPhrase;
    MimeProtoVersion version = http_1_1;
    HttpHeaders headers;
    QByteArray body;
};

namespace StatusCode {

enum Value
{
    continue_ = 100,
    ok = 200,
    noContent = 204,
    badRequest = 400,
    unauthorized = 401,
    forbidden = 403,
    notFound = 404,
    methodNotAllowed = 405,
    notAcceptable = 406,
    requestTimeout = 408,
    conflict = 409,
    payloadTooLarge = 413,
    unsupportedMediaType = 415,
    tooManyRequests = 429,
    requestHeaderFieldsTooLarge = 431,
    internalServerError = 500,
    notImplemented = 501,
    serviceUnavailable = 503,
};

QByteArray toString(int statusCode);
inline bool isSuccessCode(int statusCode) { return statusCode >= 200 && statusCode <= 299; }

} // namespace StatusCode

// Status line and headers of a response, ending with the empty line.
QByteArray serializeResponseHead(int statusCode, const MimeProtoVersion& version, const HttpHeaders& headers);

} // namespace zr_http
