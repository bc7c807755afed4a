// The administrator's fallback password: where it comes from, the generated file and its
// mode, and a login hint that never holds the password.
#include "streamhub_core/admin_password.h"
#include "streamhub_core/server_config.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sys/stat.h>

namespace test {
namespace {

using streamhub::AdminPassword;

// Both sources are set at first, so the test fixes their order: the environment value wins over
// the one from the settings file. The second call passes an empty environment value, which counts
// as not set and lets the settings file decide.
TEST(AdminPassword, environmentThenConfigFile)
{
    QTemporaryDir dir;
    AdminPassword password;
    QString error;
    ASSERT_TRUE(streamhub::resolveAdminPassword(dir.path(), true, QStringLiteral("from-env"),
        QStringLiteral("from-config"), &password, &error));
    EXPECT_EQ(AdminPassword::Source::environment, password.source);
    EXPECT_EQ(QStringLiteral("from-env"), password.password);

    // The same object takes the second result, so a call must overwrite the source and the
    // password that an earlier call left there.
    ASSERT_TRUE(streamhub::resolveAdminPassword(dir.path(), true, QString(), QStringLiteral("from-config"),
        &password, &error));
    EXPECT_EQ(AdminPassword::Source::configFile, password.source);
    EXPECT_EQ(QStringLiteral("from-config"), password.password);
    // A configured password is not written to disk. The check holds both when the file member is
    // empty and when it names a path where nothing was created.
    EXPECT_FALSE(QFile::exists(password.file));
    EXPECT_FALSE(streamhub::loginHint(password).contains(QStringLiteral("from-config")));
}

TEST(AdminPassword, newDatabaseWithoutSettingGetsAGeneratedFileOfMode0600)
{
    QTemporaryDir dir;
    // A link planted where the file goes is replaced, not followed.
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    // The link dangles, because nothing exists at its target. An open that creates files would
    // follow it and make "elsewhere", which the check on the target below would show.
    ASSERT_TRUE(QFile::link(target, dir.filePath(QStringLiteral("initial-admin-password"))));

    AdminPassword password;
    QString error;
    ASSERT_TRUE(streamhub::resolveAdminPassword(dir.path(), true, QString(), QString(), &password, &error));
    EXPECT_EQ(AdminPassword::Source::generated, password.source);
    // Only a lower bound is fixed, so the generated form may change or grow without breaking this
    // test.
    EXPECT_GE(password.password.size(), 20);
    EXPECT_EQ(dir.filePath(QStringLiteral("initial-admin-password")), password.file);
    EXPECT_FALSE(QFile::exists(target));

    QFile file(password.file);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file holds the password as UTF-8 and exactly one newline. Code that reads it back has to
    // drop that newline before comparing or using the text.
    EXPECT_EQ(password.password.toUtf8() + '\n', file.readAll());
    struct stat info{};
    ASSERT_EQ(0, ::stat(QFile::encodeName(password.file).constData(), &info));
    // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600. Any bit
    // for the group or for others would make the comparison fail.
    EXPECT_EQ(0600u, info.st_mode & 0777u);

    // The hint sends the reader to the file and does not quote its content, so it may be shown or
    // logged without giving the password away.
    const QString hint = streamhub::loginHint(password);
    EXPECT_TRUE(hint.contains(QStringLiteral("\"admin\"")));
    EXPECT_TRUE(hint.contains(password.file));
    EXPECT_FALSE(hint.contains(password.password));

    AdminPassword again;
    // The file of the first call is still in the directory, but the last argument is left out
    // here. A new password is therefore made, where the next test passes true and gets the stored
    // one back.
    ASSERT_TRUE(streamhub::resolveAdminPassword(dir.path(), true, QString(), QString(), &again, &error));
    EXPECT_NE(password.password, again.password);
}

// A new database that takes the system's data in place of this server's keeps the
// password generated for this server: the file is read, not replaced; without a file a new
// one is generated as for any new database.
TEST(AdminPassword, aDatabaseThatTakesTheSystemsDataKeepsTheGeneratedPassword)
{
    QTemporaryDir dir;
    AdminPassword first;
    QString error;
    // The directory is still empty, so the trailing true has nothing to keep and the call
    // generates as usual.
    ASSERT_TRUE(streamhub::resolveAdminPassword(dir.path(), true, QString(), QString(), &first, &error, true));
    EXPECT_EQ(AdminPassword::Source::generated, first.source);

    AdminPassword kept;
    // The second call finds the file of the first and returns its text without the closing
    // newline, which is why the two passwords compare equal. The separate source value lets a
    // caller tell a kept password from a fresh one.
    ASSERT_TRUE(streamhub::resolveAdminPassword(dir.path(), true, QString(), QString(), &kept, &error, true));
    EXPECT_EQ(AdminPassword::Source::kept, kept.source);
    EXPECT_EQ(first.password, kept.password);
    QFile file(first.file);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.password.toUtf8() + '\n', file.readAll());
    const QString hint = streamhub::loginHint(kept);
    EXPECT_TRUE(hint.contains(first.file));
    EXPECT_FALSE(hint.contains(first.password));
    // A configured password still comes first.
    AdminPassword configured;
    // The generated file is still there, so this shows that a configured value is preferred even
    // when a kept password could be read.
    ASSERT_TRUE(streamhub::resolveAdminPassword(dir.path(), true, QString(), QStringLiteral("from-config"),
        &configured, &error, true));
    EXPECT_EQ(AdminPassword::Source::configFile, configured.source);
}

TEST(AdminPassword, existingDatabaseKeepsItsPassword)
{
    QTemporaryDir dir;
    AdminPassword password;
    QString error;
    // The second argument tells whether the database is new. For an existing one without a setting
    // the call succeeds with no password at all, so callers must check the source and not take
    // success to mean that a password is present.
    ASSERT_TRUE(streamhub::resolveAdminPassword(dir.path(), false, QString(), QString(), &password, &error));
    EXPECT_EQ(AdminPassword::Source::none, password.source);
    EXPECT_TRUE(password.password.isEmpty());
    EXPECT_FALSE(QFile::exists(password.file));
}

TEST(AdminPassword, unwritableDirectoryIsAnError)
{
    AdminPassword password;
    QString error;
    // A missing path fails for root as well, where the mode bits of a directory would not stop the
    // write. The call must report this and not create the directory itself.
    EXPECT_FALSE(streamhub::resolveAdminPassword(QStringLiteral("/nonexistent/dir"), true, QString(), QString(),
        &password, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(ServerConfig, readsTheSettingsAndTheLibraryGroup)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("streamhub.ini"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Keys before the first group header belong to the server itself, those after [library] go to
    // the library map. The password and the log level contain commas on purpose: the INI reader
    // splits such values, and the loader has to put them together again.
    file.write("adminPassword=pw,with,commas\nrealm=site\nbackupDirectory=/srv/backups\nmaxConnections=64\nlogLevel=0:7,3:6\n"
        "maxBodyBytesInMemory=1048576\nmaxUnauthenticatedConnections=32\nmaxWorkerThreads=8\n"
        "headTimeoutMs=2000\nkeepAliveTimeoutMs=9000\nmaxTransactionConnectionsPerUser=5\n"
        "[library]\necDbReadOnly=true\n");
    file.close();
    // The usual umask leaves a new file readable by others, so the mode is narrowed before the
    // first load, which expects readableByOthers to be false.
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    streamhub::ServerConfig config;
    QString error;
    ASSERT_TRUE(streamhub::loadServerConfig(path, &config, &error)) << error.toStdString();
    EXPECT_EQ(QStringLiteral("pw,with,commas"), config.adminPassword);
    EXPECT_EQ(QStringLiteral("0:7,3:6"), config.logLevel);
    EXPECT_EQ(QStringLiteral("site"), config.realm);
    EXPECT_EQ(QStringLiteral("/srv/backups"), config.backupDirectory);
    EXPECT_EQ(64, config.http.maxConnections);
    EXPECT_EQ(1048576, config.http.maxBodyBytesInMemory);
    EXPECT_EQ(32, config.http.maxUnauthenticatedConnections);
    EXPECT_EQ(8, config.http.maxWorkerThreads);
    EXPECT_EQ(2000, config.http.headTimeoutMs);
    EXPECT_EQ(9000, config.http.keepAliveTimeoutMs);
    EXPECT_EQ(5, config.http.maxTransactionConnectionsPerUser);
    EXPECT_EQ(QVariant(QStringLiteral("true")), config.library.value(QStringLiteral("ecDbReadOnly")));
    EXPECT_FALSE(config.readableByOthers);

    // Only the mode changes between the two loads. A file that others can read is still accepted,
    // and the flag has to follow the mode at the time of the call.
    ASSERT_TRUE(file.setPermissions(file.permissions() | QFileDevice::ReadOther));
    ASSERT_TRUE(streamhub::loadServerConfig(path, &config, &error));
    EXPECT_TRUE(config.readableByOthers);
}

TEST(ServerConfig, refusesMissingFilesAndBadNumbers)
{
    QTemporaryDir dir;
    streamhub::ServerConfig config;
    QString error;
    // A settings file that was asked for but does not exist is an error; falling back to defaults
    // would hide a mistyped path.
    EXPECT_FALSE(streamhub::loadServerConfig(dir.filePath(QStringLiteral("missing.ini")), &config, &error));
    const QString path = dir.filePath(QStringLiteral("bad.ini"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("maxBodyBytes=lots\n");
    file.close();
    EXPECT_FALSE(streamhub::loadServerConfig(path, &config, &error));
    // The message must name the key, so that the bad value can be found in a long file.
    EXPECT_TRUE(error.contains(QStringLiteral("maxBodyBytes")));
}

TEST(ServerConfig, refusesUnknownKeysWithTheirLine)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("typo.ini"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("; settings\nrealm=site\n\nadminPasword=x\n");
    file.close();
    streamhub::ServerConfig config;
    QString error;
    EXPECT_FALSE(streamhub::loadServerConfig(path, &config, &error));
    EXPECT_EQ(QStringLiteral("config file %1, line 4: unknown key 'adminPasword'").arg(path), error);
}

} // namespace
} // namespace test
