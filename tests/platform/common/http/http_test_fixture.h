// Test fixture of the HTTP layer: a listener on 127.0.0.1 with an ephemeral port, a
// REST pool, an in-memory user table, a processor that takes its socket over, and small
// helpers for raw sockets and waiting.
#pragma once

#include "support/test_support.h"

#include "common/http/http_digest.h"
#include "common/http/wm_auth_provider.h"
#include "common/http/wm_digest_authenticator.h"
#include "common/http/wm_rest_processor_pool.h"
#include "common/http/wm_stream_socket.h"
#include "common/http/wm_universal_tcp_listener.h"
#include "common/identity/wm_app_info.h"

#include <gtest/gtest.h>

#include <QtCore/QMap>
#include <QtCore/QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace test {

class TestAuthProvider: public WmAuthProvider
{
public:
    void addUser(const QString& name, const QString& password, bool isAdmin = false, bool isEnabled = true)
    {
        WmAuthUserInfo info;
        info.userId = WmUuid::createUuid();
        info.userName = name;
        info.digest = zr_http::digest::ha1(name.toUtf8(), WmAppInfo::realm().toUtf8(), password.toUtf8());
        info.isAdmin = isAdmin;
        info.isEnabled = isEnabled;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_users.insert(name, info);
    }

    bool findUser(const QString& userName, WmAuthUserInfo* info) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_users.constFind(userName);
        if (it == m_users.constEnd())
            return false;
        *info = *it;
        return true;
    }

private:
    mutable std::mutex m_mutex;
    QMap<QString, WmAuthUserInfo> m_users;
};

// A REST handler made of two functions.
class FunctionRestHandler: public WmRestRequestHandler
{
public:
    using Get = std::function<int(const QString&, const WmRequestParamList&, QByteArray&, QByteArray&,
        WmRestConnectionProcessor*)>;
    using Post = std::function<int(const QString&, const WmRequestParamList&, const QByteArray&,
        const QByteArray&, QByteArray&, QByteArray&, WmRestConnectionProcessor*)>;

    explicit FunctionRestHandler(Get get, Post post = nullptr): m_get(std::move(get)), m_post(std::move(post)) {}

    int executeGet(const QString& path, const WmRequestParamList& params, QByteArray& result,
        QByteArray& contentType, WmRestConnectionProcessor* owner) override
    {
        return m_get ? m_get(path, params, result, contentType, owner)
            : WmRestRequestHandler::executeGet(path, params, result, contentType, owner);
    }

    int executePost(const QString& path, const WmRequestParamList& params, const QByteArray& body,
        const QByteArray& bodyContentType, QByteArray& result, QByteArray& contentType,
        WmRestConnectionProcessor* owner) override
    {
        return m_post ? m_post(path, params, body, bodyContentType, result, contentType, owner)
            : WmRestRequestHandler::executePost(path, params, body, bodyContentType, result, contentType, owner);
    }

private:
    Get m_get;
    Post m_post;
};

class HttpServerFixture: public ::testing::Test
{
protected:
    // Builds the listener (not started): the REST pool serves every path no other
    // handler takes.
    void createServer(const WmHttpServerSettings& settings = WmHttpServerSettings())
    {
        listener = std::make_unique<WmUniversalTcpListener>(settings);
        pool.registerOn(listener.get());
    }

    void enableAuth(const WmDigestAuthenticator::Settings& settings = WmDigestAuthenticator::Settings())
    {
        authenticator = std::make_shared<WmDigestAuthenticator>(users, settings);
        listener->setAuthenticator(authenticator);
    }

    void startServer()
    {
        ASSERT_TRUE(listener->bind(QStringLiteral("127.0.0.1"), 0));
        ASSERT_NE(0, listener->port());
        ASSERT_TRUE(listener->start());
    }

    void TearDown() override
    {
        if (listener)
            listener->stop();
    }

    QUrl url(const QString& path, const QString& user = QString(), const QString& password = QString()) const
    {
        QUrl result(QStringLiteral("http://127.0.0.1:%1/%2").arg(listener->port()).arg(path));
        if (!user.isEmpty())
        {
            result.setUserName(user);
            result.setPassword(password);
        }
        return result;
    }

    // A raw connection from another loopback address: by default one nobody has logged in
    // from, whatever the test's clients (on 127.0.0.1) do.
    std::shared_ptr<WmStreamSocket> connectRawFrom(const char* address = "127.0.0.2") const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(listener->port());
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) == 0
            && ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0;
        EXPECT_TRUE(connected) << address;
        auto socket = WmStreamSocket::fromDescriptor(fd);
        socket->setRecvTimeout(5000);
        socket->setSendTimeout(5000);
        return socket;
    }

    std::shared_ptr<WmStreamSocket> connectRaw() const
    {
        auto socket = WmStreamSocket::create();
        EXPECT_TRUE(socket->connect(QStringLiteral("127.0.0.1"), listener->port(), 5000));
        socket->setRecvTimeout(5000);
        socket->setSendTimeout(5000);
        return socket;
    }

    WmRestProcessorPool pool;
    std::unique_ptr<WmUniversalTcpListener> listener;
    std::shared_ptr<TestAuthProvider> users = std::make_shared<TestAuthProvider>();
    std::shared_ptr<WmDigestAuthenticator> authenticator;
};

// The sockets StreamProcessor took, with what came behind each request.
struct StreamSockets
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<WmStreamSocket>> sockets;
    std::vector<QByteArray> leftovers;

    void add(std::shared_ptr<WmStreamSocket> socket, QByteArray leftover)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sockets.push_back(std::move(socket));
        leftovers.push_back(std::move(leftover));
        changed.notify_all();
    }
};

// Answers the head of a stream and takes the socket over, as a transport's endpoint does.
class StreamProcessor: public WmTCPConnectionProcessor
{
public:
    StreamProcessor(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner, StreamSockets* sink):
        WmTCPConnectionProcessor(std::move(socket), owner), m_sink(sink)
    {
    }

    bool isTakeSockOwnership() const override { return true; }

    void run() override
    {
        if (!readRequest())
            return;
        sendStreamResponseStart(200, "multipart/mixed; boundary=ec2boundary");
        QByteArray leftover = takeUnparsedBytes();
        m_sink->add(takeSocket(), leftover);
    }

private:
    StreamSockets* m_sink;
};

// Reads from a raw socket until the text holds a complete response head and
// `bodyBytes` more bytes, or the peer closes.
inline QByteArray readRaw(const std::shared_ptr<WmStreamSocket>& socket, const QByteArray& until = "\r\n\r\n")
{
    QByteArray data;
    char chunk[4096];
    while (!data.contains(until))
    {
        const qint64 bytes = socket->recv(chunk, sizeof(chunk));
        if (bytes <= 0)
            break;
        data.append(chunk, int(bytes));
    }
    return data;
}

// Reads a whole answer from a raw socket: its head, then as many body bytes as its
// "Content-Length" states (none without one), or what came before the peer closed.
inline QByteArray readRawAnswer(const std::shared_ptr<WmStreamSocket>& socket)
{
    QByteArray answer = readRaw(socket);
    const int headEnd = answer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return answer;
    int length = 0;
    for (const QByteArray& line: answer.left(headEnd).split('\n'))
    {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = line.mid(colon + 1).trimmed().toInt();
    }
    char chunk[4096];
    while (answer.size() - (headEnd + 4) < length)
    {
        const qint64 bytes = socket->recv(chunk, sizeof(chunk));
        if (bytes <= 0)
            break;
        answer.append(chunk, int(bytes));
    }
    return answer;
}

// Reads until the peer closes or a read fails.
inline QByteArray readAll(const std::shared_ptr<WmStreamSocket>& socket)
{
    QByteArray data;
    char chunk[4096];
    for (;;)
    {
        const qint64 bytes = socket->recv(chunk, sizeof(chunk));
        if (bytes <= 0)
            return data;
        data.append(chunk, int(bytes));
    }
}

} // namespace test
