/*
 * Sends one request through the caller's client and copies the answer out of it, so that a later
 * request on that client can't change what the test holds.
 */
#include "http_answer.h"

#include "common/http/wm_http_client.h"
#include "common/http/wm_rest_result.h"
#include "common/encoding/wm_json.h"

#include <gtest/gtest.h>

namespace test {

HttpAnswer httpRequest(WmHttpClient& http, const QByteArray& method, const QUrl& url, const QByteArray& contentType,
    const QByteArray& body)
{
    HttpAnswer answer;
    if (!http.doRequest(method, url, contentType, body))
    {
        // RemoveUserInfo keeps a login written into the URL out of the test output.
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

QString restResultReason(const HttpAnswer& answer, int error)
{
    EXPECT_EQ(QByteArray("application/json"), answer.contentType) << answer.body.toStdString();
    bool ok = false;
    const WmJsonRestResult result = QJson::deserialized<WmJsonRestResult>(answer.body, WmJsonRestResult(), &ok);
    EXPECT_TRUE(ok) << answer.body.toStdString();
    EXPECT_EQ(error, result.error) << answer.body.toStdString();
    EXPECT_FALSE(result.errorString.contains(QLatin1Char('\n')));
    // The parse alone decides the returned text; the checks above record their failures and let
    // the function run on.
    return ok ? result.errorString : QString();
}

} // namespace test
