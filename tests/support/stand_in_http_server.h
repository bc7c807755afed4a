// StandInHttpServer: a few lines of HTTP server for tests that need answers a real
// server never gives (an older server's probe answer, a chosen status or content type,
// no answer at all). It listens on 127.0.0.1 with an ephemeral port, reads each request
// (header and Content-Length body) on a thread of its own and writes the raw bytes the
// test's responder returns, then closes the connection; an empty answer holds the
// connection open without answering until stop(). A request that the stream predicate
// accepts opens a stream instead: after its answer the connection stays open until the
// client closes it or stop(), and writeToStreams() sends more of it. Requests are
// recorded for the test. The responder and the predicate run on the connection threads.
// An answer that says "Connection: keep-alive" (keptResponse) keeps the connection for
// the next request; closeWithoutAnswer() as an answer closes it with the request read
// and unanswered, as a server does that drops an idle connection just as a request comes.
// With a server TLS context it serves HTTPS instead.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QUrl>

#include <functional>
#include <map>
#include <memory>

class WmTlsContext;

namespace test {

struct StandInRequest
{
    QByteArray method;
    QByteArray target;
    std::multimap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    int connection = 0;     // 1 for the first connection accepted, 2 for the next, ...

    QByteArray header(const QByteArray& lowerCaseName) const
    {
        const auto it = headers.find(lowerCaseName);
        return it == headers.end() ? QByteArray() : it->second;
    }
};

class StandInHttpServer
{
public:
    using Responder = std::function<QByteArray(const StandInRequest& request)>;
    using StreamPredicate = std::function<bool(const StandInRequest& request)>;

    explicit StandInHttpServer(Responder responder, StreamPredicate isStream = {},
        std::shared_ptr<WmTlsContext> tls = {});
    ~StandInHttpServer();

    // "http://127.0.0.1:PORT" ("https" with TLS); invalid when listening failed.
    QUrl url() const;
    QList<StandInRequest> requests() const;
    // Streams answered and not closed yet; the bytes go to each of them (a count of those
    // written to whole is returned).
    int openStreamCount() const;
    int writeToStreams(const QByteArray& bytes);
    // Closes every connection open now (kept ones between requests among them) and keeps
    // listening, as a server does that drops idle connections.
    void dropConnections();
    // Closes the listener and every connection, and joins the threads.
    void stop();

    // A whole response of that status with the body and content type.
    static QByteArray response(int status, const QByteArray& body = {}, const QByteArray& contentType = {},
        const QByteArray& extraHeaders = {});
    // The same, keeping the connection for another request.
    static QByteArray keptResponse(int status, const QByteArray& body = {}, const QByteArray& contentType = {},
        const QByteArray& extraHeaders = {});
    static QByteArray closeWithoutAnswer();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace test
