/*
 * Opens a transaction stream with one GET, then holds its socket unread. open() blocks on a
 * promise that the HTTP client's callbacks fulfil, and a 200 moves the socket out of the client
 * into this object. The destructor stops the client first, because its callback writes the socket
 * member through `this`.
 */
#include "unread_stream.h"

#include <QtCore/QUrlQuery>

#include <atomic>
#include <chrono>
#include <future>

namespace test {

UnreadStream::~UnreadStream()
{
    m_client->pleaseStopSync();
    if (m_socket)
        m_socket->close();
}

int UnreadStream::open(const QUrl& server, const WmUuid& clientId, const QString& user, const QString& password)
{
    QUrl url(server.toString() + QStringLiteral("/ec2/events/ConnectingStage2"));
    QUrlQuery items;
    items.addQueryItem(QStringLiteral("guid"), clientId.toString());
    items.addQueryItem(QStringLiteral("runtime-guid"), WmUuid::createUuid().toString());
    items.addQueryItem(QStringLiteral("isClient"), QString());
    url.setQuery(items);
    m_client->setUserName(user);
    m_client->setUserPassword(password);
    // Shared with the callbacks, since one may still run after open() has given up waiting and its
    // locals are gone.
    auto status = std::make_shared<std::promise<int>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(m_client.get(), &zr_http::AsyncHttpClient::responseReceived,
        [this, status, answered](zr_http::AsyncHttpClientPtr c)
        {
            const int code = c->response()->statusCode;
            // Taken before the promise is set, so a caller that sees 200 finds the socket in
            // place.
            if (code == 200)
                m_socket = c->takeSocket();
            if (!answered->exchange(true))
                status->set_value(code);
        });
    QObject::connect(m_client.get(), &zr_http::AsyncHttpClient::done,
        [status, answered](zr_http::AsyncHttpClientPtr c)
        {
            // Whichever callback comes first sets the promise; a second set_value would throw.
            if (!answered->exchange(true))
                status->set_value(c->response() ? c->response()->statusCode : -1);
        });
    if (!m_client->doGet(url))
        return -1;
    auto future = status->get_future();
    return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? future.get() : -1;
}

} // namespace test
