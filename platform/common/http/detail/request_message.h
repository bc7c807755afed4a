// One HTTP/1.1 request as it goes out on the wire: the request line, the headers, the body's
// length and type, and last the request proof over the headers as sent. Pure function; the
// caller owns everything and may call it from any thread.
#pragma once

#include "../http_types.h"

#include <QtCore/QByteArray>

namespace zr_http {

struct OutgoingRequest
{
    QByteArray method;
    QByteArray target;          // as in the request line
    HttpHeaders headers;        // without Content-Type, Content-Length or the request proof
    QByteArray contentType;
    QByteArray body;
    QByteArray requestSecret;   // of the request's login; empty: no proof
};

QByteArray serializeRequest(OutgoingRequest request);

} // namespace zr_http
