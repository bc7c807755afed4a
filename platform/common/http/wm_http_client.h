// WmHttpClient: a blocking HTTP client for tests, tools and simple uses, over
// zr_http::AsyncHttpClient (keep-alive, Digest answered from the credentials set here
// or given in the URL). One thread uses one client; each call blocks until the request
// has ended or its timeout has run out.
#pragma once

#include "async_http_client.h"

#include <memory>

class WmHttpClient
{
public:
    WmHttpClient();
    ~WmHttpClient();

    WmHttpClient(const WmHttpClient&) = delete;
    WmHttpClient& operator=(const WmHttpClient&) = delete;

    void setSendTimeoutMs(int ms);
    void setResponseReadTimeoutMs(int ms);
    void setMessageBodyReadTimeoutMs(int ms);
    void setUserName(const QString& userName);
    void setUserPassword(const QString& password);
    void setAuthType(zr_http::AuthType authType);
    void addAdditionalHeader(const QByteArray& name, const QByteArray& value);
    void removeAdditionalHeader(const QByteArray& name);

    // True when a response arrived (whatever its status).
    bool doGet(const QUrl& url);
    bool doPost(const QUrl& url, const QByteArray& contentType, const QByteArray& body);
    bool doRequest(const QByteArray& method, const QUrl& url,
        const QByteArray& contentType = QByteArray(), const QByteArray& body = QByteArray());

    // Streaming: returns once the response header has arrived; then readSomeBody gives
    // the body piece by piece as it comes.
    bool startRequest(const QByteArray& method, const QUrl& url,
        const QByteArray& contentType = QByteArray(), const QByteArray& body = QByteArray());
    // Appends the body bytes that arrived to *out, waiting up to timeoutMs for some;
    // false at the end of the body, on failure, or when nothing came in time.
    bool readSomeBody(QByteArray* out, int timeoutMs);
    bool isBodyComplete() const;

    int statusCode() const;     // 0 without a response
    // The last response's header (status, headers) with its whole body.
    const zr_http::Response& response() const;
    QByteArray body() const { return response().body; }
    QByteArray contentType() const;
    bool failed() const;
    int lastSysErrorCode() const;
    // The failure's line for logs (for TLS, why the certificate was not accepted).
    QString lastErrorText() const;

    zr_http::AsyncHttpClientPtr asyncClient() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
