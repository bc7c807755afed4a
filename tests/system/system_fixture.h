// A running server for system tests: the real program on 127.0.0.1 with an ephemeral port
// and a temporary data directory, the administrator's password given in the environment,
// and blocking HTTP clients with Digest credentials. Requests go out one at a time per
// user from the test's thread.
#pragma once

#include "streamhub_process.h"
#include "support/http_answer.h"

#include "common/api/api_records.h"
#include "common/http/wm_http_client.h"
#include "transaction/transaction.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <map>
#include <memory>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << '"' << bytes.toStdString() << '"'; }

namespace test {

inline const QString kAdminPassword = QStringLiteral("admin-secret-7Q");

using Answer = HttpAnswer;

class SystemTest: public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    QString dataDir() const { return m_root.filePath(QStringLiteral("data")); }
    QString outputDir(int run) const { return m_root.filePath(QStringLiteral("run%1").arg(run)); }

    // Starts a new server process over the same data directory; false when it does not serve.
    bool startServer(const QStringList& extraArguments = {}, const QMap<QString, QString>& environment = {});
    // SIGTERM and the exit code.
    int stopServer();

    Answer request(const QByteArray& method, const QString& pathAndQuery, const QByteArray& contentType = {},
        const QByteArray& body = {}, const QString& user = QStringLiteral("admin"),
        const QString& password = QString());
    Answer get(const QString& pathAndQuery, const QString& user = QStringLiteral("admin"))
    {
        return request("GET", pathAndQuery, {}, {}, user);
    }
    Answer post(const QString& path, const QByteArray& contentType, const QByteArray& body,
        const QString& user = QStringLiteral("admin"))
    {
        return request("POST", path, contentType, body, user);
    }
    template<class T>
    Answer postJson(ec2::ApiCommand::Value command, const T& record, const QString& user = QStringLiteral("admin"))
    {
        return post(QStringLiteral("ec2/") + ec2::ApiCommand::toString(command), "application/json",
            QJson::serialized(record), user);
    }
    template<class T>
    Answer postUbjson(ec2::ApiCommand::Value path, const ec2::WmTransaction<T>& transaction,
        const QString& user = QStringLiteral("admin"))
    {
        return post(QStringLiteral("ec2/") + ec2::ApiCommand::toString(path), "application/ubjson",
            WmUbjson::serialized(transaction), user);
    }
    // A query's JSON answer decoded; fails the test on anything but 200.
    template<class T>
    T query(const QString& pathAndQuery, const QString& user = QStringLiteral("admin"))
    {
        const Answer answer = get(pathAndQuery, user);
        EXPECT_EQ(200, answer.status) << pathAndQuery.toStdString();
        bool ok = false;
        T result = QJson::deserialized<T>(answer.body, T(), &ok);
        EXPECT_TRUE(ok) << pathAndQuery.toStdString() << ": " << answer.body.toStdString();
        return result;
    }

    // A user that is not an administrator, saved by the administrator; logs in with
    // `password`.
    ec2::ApiUserData addUser(const QString& name, const QString& password, bool isAdmin = false);
    // The user's password for the client of that name.
    void setPassword(const QString& user, const QString& password)
    {
        m_passwords[user] = password;
        m_clients.erase(user);
    }

    QUrl url(const QString& pathAndQuery) const;
    StreamHubProcess& server() { return *m_server; }

    static ec2::ApiCameraData camera(const QString& name);

private:
    WmHttpClient& client(const QString& user);

    QTemporaryDir m_root;
    int m_runs = 0;
    std::unique_ptr<StreamHubProcess> m_server;
    std::map<QString, std::unique_ptr<WmHttpClient>> m_clients;
    std::map<QString, QString> m_passwords;
};

} // namespace test
