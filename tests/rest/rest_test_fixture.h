// A server of the REST handlers for tests: a real listener on 127.0.0.1 with an ephemeral
// port, a real REST processor pool with Digest authentication, the library's thread pool,
// and the whole handler table registered over the fakes of rest_test_fakes.h. Users:
// "admin" (an administrator) and "user" (not one).
#pragma once

#include "platform/common/http/http_test_fixture.h"
#include "rest/rest_handler_registration.h"
#include "rest_test_fakes.h"
#include "support/http_answer.h"

#include "common/http/wm_http_client.h"
#include "common/identity/wm_common_module.h"

#include <QtCore/QTemporaryDir>

#include <map>
#include <memory>
#include <mutex>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toStdString() << '"';
}

namespace test {

using RestAnswer = HttpAnswer;

class RestServerFixture: public HttpServerFixture
{
protected:
    using Context = ec2::RestHandlerContext<FakeQueryProcessor, FakeConnection, FakeFactory>;

    // Registers the whole table over the fakes (instantiated once, in the fixture's source).
    void SetUp() override;
    void TearDown() override;

    virtual WmHttpServerSettings serverSettings() const { return WmHttpServerSettings(); }
    virtual void configure(Context*) {}

    WmUuid userId(const QString& name) const
    {
        WmAuthUserInfo info;
        users->findUser(name, &info);
        return info.userId;
    }

    // One keep-alive client per user, for the test's thread.
    WmHttpClient& client(const QString& user)
    {
        auto& slot = clients[user];
        if (!slot)
        {
            slot = std::make_unique<WmHttpClient>();
            slot->setUserName(user);
            slot->setUserPassword(user + QStringLiteral(" password"));
        }
        return *slot;
    }

    RestAnswer request(const QByteArray& method, const QString& pathAndQuery, const QByteArray& contentType = {},
        const QByteArray& body = {}, const QString& user = QStringLiteral("admin"))
    {
        return httpRequest(client(user), method, url(pathAndQuery), contentType, body);
    }

    RestAnswer get(const QString& pathAndQuery, const QString& user = QStringLiteral("admin"))
    {
        return request("GET", pathAndQuery, {}, {}, user);
    }

    RestAnswer post(const QString& path, const QByteArray& contentType, const QByteArray& body,
        const QString& user = QStringLiteral("admin"))
    {
        return request("POST", path, contentType, body, user);
    }

    const WmUuid moduleId = WmUuid::fromString(QStringLiteral("{5e1f0000-0000-4000-8000-00000000c0de}"));
    WmUuid adminId;
    WmUuid plainUserId;
    std::unique_ptr<ec2::Ec2ThreadPool> threadPool;
    QTemporaryDir backupDir;
    FakeQueryProcessor queryProcessor;
    FakeFactory factory;
    std::shared_ptr<FakeConnection> connection;
    std::vector<WmUuid> actions()
    {
        std::lock_guard<std::mutex> lock(actionMutex);
        return primaryTimeServerActions;
    }

    std::mutex actionMutex;
    std::vector<WmUuid> primaryTimeServerActions;
    std::map<QString, std::unique_ptr<WmHttpClient>> clients;
};

} // namespace test
