// One HTTP request of a test through a blocking client, and what came back. A request
// that gets no answer at all is a test failure and gives status 0. Test threads only.
#pragma once

#include "common/http/http_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

class WmHttpClient;

namespace test {

struct HttpAnswer
{
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    zr_http::HttpHeaders headers;
};

HttpAnswer httpRequest(WmHttpClient& http, const QByteArray& method, const QUrl& url, const QByteArray& contentType,
    const QByteArray& body);

// The answer's reason when it is the JSON REST result {"error": n, "errorString": "..."}
// in application/json with error n; otherwise an empty text (and a failed expectation).
QString restResultReason(const HttpAnswer& answer, int error);

} // namespace test
