/*
 * Gives each test a live server over one temporary data directory, which stays the same when
 * startServer() replaces the process, so saved data can be checked across restarts. Requests go
 * through one cached client per user, built on first use from m_passwords. Starting and stopping
 * drop the clients, while the passwords stay.
 */
#include "system_fixture.h"

#include "common/http/http_digest.h"
#include "common/identity/wm_app_info.h"

#include <QtCore/QCryptographicHash>

namespace test {

void SystemTest::SetUp()
{
    ASSERT_TRUE(m_root.isValid());
    m_passwords[QStringLiteral("admin")] = kAdminPassword;
    ASSERT_TRUE(startServer()) << server().standardError().toStdString();
}

void SystemTest::TearDown()
{
    m_clients.clear();
    // A test that already stopped its server skips this check; otherwise SIGTERM must lead to exit
    // code 0 in time.
    if (m_server && m_server->isRunning())
    {
        EXPECT_EQ(0, stopServer()) << m_server->standardError().toStdString();
    }
}

bool SystemTest::startServer(const QStringList& extraArguments, const QMap<QString, QString>& environment)
{
    m_clients.clear();
    // The assignment destroys the previous object, which kills a server still running before the
    // new one is started on the same data directory.
    m_server = std::make_unique<StreamHubProcess>(outputDir(++m_runs));
    QMap<QString, QString> env = environment;
    // A test may pass its own value; an empty one counts as present here and makes start() remove
    // the variable.
    if (!env.contains(QStringLiteral("STREAMHUB_ADMIN_PASSWORD")))
        env.insert(QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), kAdminPassword);
    const QStringList arguments = QStringList{QStringLiteral("--data-dir"), dataDir(), QStringLiteral("--listen"),
        QStringLiteral("127.0.0.1:0")} + extraArguments;
    return m_server->start(arguments, env) && m_server->waitUntilServing();
}

int SystemTest::stopServer()
{
    m_clients.clear();
    m_server->terminate();
    return m_server->waitForExit();
}

QUrl SystemTest::url(const QString& pathAndQuery) const
{
    // The slash is added here, so callers pass ec2/testConnection without a leading one.
    return QUrl(m_server->url().toString() + QLatin1Char('/') + pathAndQuery);
}

WmHttpClient& SystemTest::client(const QString& user)
{
    auto& slot = m_clients[user];
    if (!slot)
    {
        slot = std::make_unique<WmHttpClient>();
        if (!user.isEmpty())
        {
            slot->setUserName(user);
            slot->setUserPassword(m_passwords.count(user) ? m_passwords[user] : QString());
        }
    }
    return *slot;
}

Answer SystemTest::request(const QByteArray& method, const QString& pathAndQuery, const QByteArray& contentType,
    const QByteArray& body, const QString& user, const QString& password)
{
    // The password is stored, not used just once: setPassword() also drops the cached client, so
    // this and later requests log in with it.
    if (!password.isEmpty())
        setPassword(user, password);
    return httpRequest(client(user), method, url(pathAndQuery), contentType, body);
}

ec2::ApiUserData SystemTest::addUser(const QString& name, const QString& password, bool isAdmin)
{
    ec2::ApiUserData user;
    user.id = WmUuid::createUuid();
    user.name = name;
    user.isAdmin = isAdmin;
    user.realm = WmAppInfo::realm();
    user.digest = zr_http::digest::ha1(name.toUtf8(), user.realm.toUtf8(), password.toUtf8());
    const QByteArray salt("5a17");
    // The form is md5$5a17$ followed by the 32 hex digits of the MD5 of salt and password joined.
    user.hash = "md5$" + salt + '$'
        + QCryptographicHash::hash(salt + password.toUtf8(), QCryptographicHash::Md5).toHex();
    EXPECT_EQ(200, postJson(ec2::ApiCommand::saveUser, user).status);
    m_passwords[name] = password;
    return user;
}

ec2::ApiCameraData SystemTest::camera(const QString& name)
{
    ec2::ApiCameraData result;
    result.id = WmUuid::createUuid();
    result.parentId = WmUuid::createUuid();
    result.name = name;
    result.typeId = WmUuid::fromString(QStringLiteral("{1d250fa0-ce88-4358-9bc9-4f39d0ce3b12}"));
    // Derived from the name: two cameras called x share mac-x but differ in id.
    result.physicalId = QStringLiteral("mac-") + name;
    return result;
}

} // namespace test
