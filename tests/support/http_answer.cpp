#include "http_answer.h"

#include "common/http/wm_http_client.h"

#include <gtest/gtest.h>

namespace test {

HttpAnswer httpRequest(WmHttpClient& http, const QByteArray& method, const QUrl& url, const QByteArray& contentType,
    const QByteArray& body)
{
    HttpAnswer answer;
    if (!http.doRequest(method, url, contentType, body))
    {
        ADD_FAILURE() << method.constData() << " " << url.toString(QUrl::RemoveUserInfo).toStdString()
            << ": no answer";
        return answer;
    }
    answer.status = http.statusCode();
    answer.body = http.body();
    answer.contentType = http.contentType();
    answer.headers = http.response().headers;
    return answer;
}

} // namespace test
