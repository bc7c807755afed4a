// What a running server refuses: requests without valid Digest credentials on every path,
// administrator commands to other users, copies of the database outside the backup
// directory, credentials and other users' client ids to users who are not administrators,
// oversized requests; and what it never writes to its log.
#include "system_fixture.h"

#include "common/http/http_digest.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrlQuery>

#include <algorithm>
#include <map>

namespace test {
namespace {

using namespace ec2;

// Adds nothing to SystemTest and gives the tests below their suite name. GoogleTest builds a new
// fixture object for each test, so a test must create the users, cameras and files it relies on
// itself.
class SecurityTest: public SystemTest {};

TEST_F(SecurityTest, everyPathNeedsDigestCredentials)
{
    // Known commands stand next to an unknown one, the empty path and a page name: all must give
    // the same 401, so an anonymous caller cannot tell from the status which paths exist.
    for (const char* path: {"ec2/getCameras", "ec2/getUsers", "ec2/saveCamera", "ec2/connect", "ec2/events",
        "ec2/forward_events", "ec2/noSuchCommand", "", "index.html"})
    {
        const Answer anonymous = request("GET", QLatin1String(path), {}, {}, QString());
        EXPECT_EQ(401, anonymous.status) << path;
        EXPECT_TRUE(zr_http::getHeaderValue(anonymous.headers, "WWW-Authenticate").startsWith("Digest ")) << path;
        EXPECT_TRUE(anonymous.body.isEmpty() || !anonymous.body.contains("admin")) << path;
    }
    // The body is a properly serialized camera, so the refusal can only come from the missing
    // credentials and not from a parsing error.
    const Answer post = request("POST", QStringLiteral("ec2/saveCamera"), "application/json",
        QJson::serialized(camera(QStringLiteral("anonymous"))), QString());
    EXPECT_EQ(401, post.status);
    // A wrong password for an existing user and a name that no user has give the same status, so
    // the status does not reveal which names exist.
    EXPECT_EQ(401, request("GET", QStringLiteral("ec2/getCameras"), {}, {}, QStringLiteral("admin"),
        QStringLiteral("wrong password")).status);
    EXPECT_EQ(401, request("GET", QStringLiteral("ec2/getCameras"), {}, {}, QStringLiteral("nobody"),
        QStringLiteral("whatever")).status);
    setPassword(QStringLiteral("admin"), kAdminPassword);
    // The empty list also proves that the anonymous POST above stored no camera.
    EXPECT_TRUE(query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).empty());
}

TEST_F(SecurityTest, otherUsersGet403OnAdministratorCommands)
{
    // Neither user is an administrator: addUser gets no third argument here, while the client id
    // test passes true to create one. The operator sends the requests; the viewer is the record it
    // tries to change.
    const ApiUserData plain = addUser(QStringLiteral("operator"), QStringLiteral("operator pw"));
    const ApiUserData other = addUser(QStringLiteral("viewer"), QStringLiteral("viewer pw"));
    const QString user = QStringLiteral("operator");

    // The copy is asked for under a plain file name, the kind an administrator may use, so the 403
    // is about the user and not about the name.
    for (const char* path: {"ec2/dumpDatabase", "ec2/getTransactionLog", "ec2/getSettings",
        "ec2/dumpDatabaseToFile?folder=copy.db"})
    {
        const Answer answer = get(QLatin1String(path), user);
        EXPECT_EQ(403, answer.status) << path;
        // The reason is checked along with the status, so a 403 given for some other cause fails
        // the test.
        EXPECT_TRUE(restResultReason(answer, 5).startsWith(QStringLiteral("only an administrator may run "))) << path;
    }
    // Each body is serialized from the data type of its command, so a refusal is not owed to
    // malformed input. The viewer's record is sent unchanged: saving another user's record is
    // refused even when nothing in it differs.
    const std::pair<ApiCommand::Value, QByteArray> updates[] = {
        {ApiCommand::restoreDatabase, QJson::serialized(ApiDatabaseDumpData())},
        {ApiCommand::uploadUpdate, QJson::serialized(ApiUpdateUploadData())},
        {ApiCommand::installUpdate, QJson::serialized(ApiUpdateInstallData())},
        {ApiCommand::saveUser, QJson::serialized(other)},
        {ApiCommand::removeUser, QJson::serialized(ApiIdData(other.id))},
    };
    for (const auto& [command, body]: updates)
    {
        const Answer answer = post(QStringLiteral("ec2/") + ApiCommand::toString(command), "application/json", body, user);
        EXPECT_EQ(403, answer.status) << ApiCommand::toString(command).toStdString();
    }
    // The operator sends its own record three times, each a fresh copy of plain with one field
    // changed: permissions and isAdmin give 403, email gives 200. The changed field decides, not
    // the command, so keep the copies separate.
    ApiUserData raised = plain;
    raised.permissions = 0xFFFF;
    EXPECT_EQ(403, postJson(ApiCommand::saveUser, raised, user).status);
    ApiUserData promoted = plain;
    promoted.isAdmin = true;
    EXPECT_EQ(403, postJson(ApiCommand::saveUser, promoted, user).status);

    // What every user may do.
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras"), user).status);
    EXPECT_EQ(200, postJson(ApiCommand::saveCamera, camera(QStringLiteral("door")), user).status);
    ApiUserData renamed = plain;
    renamed.email = QStringLiteral("op@example.com");
    EXPECT_EQ(200, postJson(ApiCommand::saveUser, renamed, user).status);

    // Users see no credentials; the administrator does.
    for (const ApiUserData& seen: query<ApiUserDataList>(QStringLiteral("ec2/getUsers"), user))
    {
        EXPECT_TRUE(seen.digest.isEmpty()) << seen.name.toStdString();
        EXPECT_TRUE(seen.hash.isEmpty()) << seen.name.toStdString();
    }
    for (const ApiUserData& seen: query<ApiFullInfoData>(QStringLiteral("ec2/getFullInfo"), user).users)
        EXPECT_TRUE(seen.digest.isEmpty()) << seen.name.toStdString();
    // One record with a digest is enough. Without this check the loops above would also pass on a
    // server that gives digests to nobody.
    bool adminSeesDigests = false;
    for (const ApiUserData& seen: query<ApiUserDataList>(QStringLiteral("ec2/getUsers")))
        adminSeesDigests = adminSeesDigests || !seen.digest.isEmpty();
    EXPECT_TRUE(adminSeesDigests);

    // A user removed by the administrator cannot log in any more.
    EXPECT_EQ(200, postJson(ApiCommand::removeUser, ApiIdData(other.id)).status);
    // The expected status is 401 and not 403: the name no longer authenticates at all, though its
    // password was valid until the removal.
    EXPECT_EQ(401, get(QStringLiteral("ec2/getCameras"), QStringLiteral("viewer")).status);
}

TEST_F(SecurityTest, usersReadAndChangeNoSettingsNorServerRecords)
{
    addUser(QStringLiteral("operator"), QStringLiteral("operator pw"));
    const QString user = QStringLiteral("operator");
    // Settings are kept as parameters of the administrator's user record, so its id is needed to
    // write one. The iterator found below points into this list, which must outlive it.
    const auto admins = query<ApiUserDataList>(QStringLiteral("ec2/getUsers"));
    const auto admin = std::find_if(admins.begin(), admins.end(), [](const ApiUserData& u) { return u.isAdmin; });
    ASSERT_NE(admins.end(), admin);
    const ApiCameraData door = camera(QStringLiteral("door"));
    ASSERT_EQ(200, postJson(ApiCommand::saveCamera, door).status);

    const auto param = [](const WmUuid& owner, const char* name, const char* value)
        {
            ApiResourceParamWithRefData result;
            result.resourceId = owner;
            result.name = QLatin1String(name);
            result.value = QLatin1String(value);
            return result;
        };
    // Plants the value that the checks below search for; they would mean nothing if this failed,
    // hence the ASSERT.
    ASSERT_EQ(200, postJson(ApiCommand::setResourceParams,
        ApiResourceParamWithRefDataList{param(admin->id, "smtpPassword", "mail secret")}).status);

    // Settings: neither changed nor read by a user who is not an administrator.
    EXPECT_EQ(403, postJson(ApiCommand::setResourceParams,
        ApiResourceParamWithRefDataList{param(door.id, "fps", "10"), param(admin->id, "smtpHost", "evil")}, user).status);
    // The same camera parameter that was refused above is accepted alone. One forbidden entry,
    // smtpHost on the administrator's record, was enough to have the whole list refused.
    EXPECT_EQ(200, postJson(ApiCommand::setResourceParams,
        ApiResourceParamWithRefDataList{param(door.id, "fps", "10")}, user).status);
    // Asks once without a filter and once for the administrator's id directly. Both succeed with
    // 200 and leave the setting out, so the caller gets a filtered answer instead of an error.
    for (const QString& path: QStringList{QStringLiteral("ec2/getResourceParams"),
        QStringLiteral("ec2/getResourceParams?id=") + admin->id.toString()})
    {
        const Answer answer = get(path, user);
        EXPECT_EQ(200, answer.status) << path.toStdString();
        EXPECT_FALSE(answer.body.contains("mail secret")) << path.toStdString();
    }
    EXPECT_FALSE(get(QStringLiteral("ec2/getFullInfo"), user).body.contains("mail secret"));
    // The camera's parameter is still there, so the filter drops settings and not the whole list.
    // The administrator's reads that follow prove that the secret was stored and appears in
    // answers as this very text, which gives the EXPECT_FALSE checks their meaning.
    EXPECT_TRUE(get(QStringLiteral("ec2/getResourceParams"), user).body.contains("\"fps\""));
    EXPECT_TRUE(get(QStringLiteral("ec2/getResourceParams")).body.contains("mail secret"));
    EXPECT_TRUE(get(QStringLiteral("ec2/getSettings")).body.contains("mail secret"));

    // A server record holds the key a peer logs in with: only administrators save one.
    ApiStreamHubData peer;
    peer.id = WmUuid::createUuid();
    peer.name = QStringLiteral("rogue");
    peer.authKey = QStringLiteral("rogue key");
    EXPECT_EQ(403, postJson(ApiCommand::saveStreamHub, peer, user).status);
    // A peer logs in with its record's id as the user name and authKey as the password. The 401
    // shows that the refused save left no usable key behind.
    EXPECT_EQ(401, request("GET", QStringLiteral("ec2/getSettings"), {}, {}, peer.id.toString(),
        QStringLiteral("rogue key")).status);
    for (const ApiStreamHubData& server: query<ApiStreamHubDataList>(QStringLiteral("ec2/getStreamHubs")))
        EXPECT_NE(peer.id, server.id);
    // Saved by the administrator, the same record does let the peer in.
    ASSERT_EQ(200, postJson(ApiCommand::saveStreamHub, peer).status);
    // Repeats the request that gave 401 above; only the administrator's save lies between them.
    // getSettings is closed to ordinary users, so a peer's key opens more than a user's password
    // does, which is why saving such a record is restricted.
    EXPECT_EQ(200, request("GET", QStringLiteral("ec2/getSettings"), {}, {}, peer.id.toString(),
        QStringLiteral("rogue key")).status);
}

// A client record's id names the client to the servers: a user who is not an administrator
// reads the ids of its own client records alone, in every format; the records themselves
// are listed. Administrators read every id.
TEST_F(SecurityTest, usersReadTheIdsOfTheirOwnClientsAlone)
{
    addUser(QStringLiteral("operator"), QStringLiteral("operator pw"));
    addUser(QStringLiteral("other"), QStringLiteral("other pw"));
    // An administrator who owns no client record, so the ids it reads below can only come from its
    // rights and not from ownership.
    addUser(QStringLiteral("boss"), QStringLiteral("boss pw"), true);
    // This client record is created through the parameters of ec2/connect, while the other two are
    // saved with saveClientInfo; the rule has to hold for both ways in.
    const WmUuid adminClient = WmUuid::createUuid();
    QUrlQuery items;
    items.addQueryItem(QStringLiteral("login"), QStringLiteral("admin"));
    items.addQueryItem(QStringLiteral("info_id"), adminClient.toString());
    items.addQueryItem(QStringLiteral("info_skin"), QStringLiteral("admin's"));
    ASSERT_EQ(200, get(QStringLiteral("ec2/connect?") + items.toString(QUrl::FullyEncoded)).status);
    const auto client = [](const QString& skin)
        {
            ApiClientInfoData info;
            info.id = WmUuid::createUuid();
            info.skin = skin;
            return info;
        };
    const ApiClientInfoData own = client(QStringLiteral("operator's"));
    const ApiClientInfoData others = client(QStringLiteral("other's"));
    ASSERT_EQ(200, postJson(ApiCommand::saveClientInfo, own, QStringLiteral("operator")).status);
    ASSERT_EQ(200, postJson(ApiCommand::saveClientInfo, others, QStringLiteral("other")).status);

    // Keys the ids by skin, the one field that tells the records apart once ids are hidden. Skins
    // must stay distinct, since a later record with the same skin would overwrite the earlier one.
    const auto idsBySkin = [this](const QString& user)
        {
            std::map<QString, WmUuid> ids;
            for (const ApiClientInfoData& info: query<ApiClientInfoDataList>(QStringLiteral("ec2/getClientInfos"), user))
                ids[info.skin] = info.id;
            return ids;
        };
    const std::map<QString, WmUuid> all{{QStringLiteral("admin's"), adminClient},
        {QStringLiteral("operator's"), own.id}, {QStringLiteral("other's"), others.id}};
    EXPECT_EQ(all, idsBySkin(QStringLiteral("admin")));
    EXPECT_EQ(all, idsBySkin(QStringLiteral("boss")));
    // Another user's record is listed with a null id instead of being dropped. Comparing whole
    // maps requires all three skins to be present, so a server that left the records out would
    // fail too.
    const std::map<QString, WmUuid> operatorSees{{QStringLiteral("admin's"), WmUuid()},
        {QStringLiteral("operator's"), own.id}, {QStringLiteral("other's"), WmUuid()}};
    EXPECT_EQ(operatorSees, idsBySkin(QStringLiteral("operator")));
    for (const char* format: {"ubjson", "xml", "csv"})
    {
        const Answer answer = get(QStringLiteral("ec2/getClientInfos?format=") + QLatin1String(format),
            QStringLiteral("operator"));
        EXPECT_EQ(200, answer.status) << format;
        // An id is written as its text or (UBJSON) its bytes, whichever the format takes.
        const QByteArray& body = answer.body;
        EXPECT_FALSE(body.contains(adminClient.toString().toUtf8()) || body.contains(adminClient.toRfc4122())) << format;
        // The user's own id must be found by the same search. Otherwise a format that wrote ids in
        // some third form would pass the check above without hiding anything.
        EXPECT_TRUE(body.contains(own.id.toString().toUtf8()) || body.contains(own.id.toRfc4122())) << format;
    }
}

TEST_F(SecurityTest, databaseCopiesStayInTheBackupDirectory)
{
    const QString backups = QDir(dataDir()).filePath(QStringLiteral("backups"));
    // Despite its name, the folder parameter carries the file name of the copy, which the server
    // creates under backups in the data directory.
    const Answer inside = get(QStringLiteral("ec2/dumpDatabaseToFile?folder=first.db"));
    ASSERT_EQ(200, inside.status) << inside.body.toStdString();
    const QFileInfo copy(QDir(backups).filePath(QStringLiteral("first.db")));
    EXPECT_TRUE(copy.isFile());
    EXPECT_GT(copy.size(), 0);
    // A 64-bit number is a JSON string of its digits.
    EXPECT_EQ('"' + QByteArray::number(copy.size()) + '"', inside.body);
    // A copy never replaces a file, and says so.
    const Answer again = get(QStringLiteral("ec2/dumpDatabaseToFile?folder=first.db"));
    EXPECT_EQ(400, again.status);
    EXPECT_TRUE(restResultReason(again, 2).contains(QStringLiteral("exists"))) << again.body.toStdString();
    // QFileInfo caches what it has read, so copy still holds the size from before the second
    // request. A new object reads the file again, and the two sizes can be compared.
    EXPECT_EQ(copy.size(), QFileInfo(copy.filePath()).size());

    const QString outside = QDir(dataDir()).filePath(QStringLiteral("outside.db"));
    // Tries a parent path, an absolute path, a subdirectory, the parent directory itself, an empty
    // name and a backslash as separator. The first two lead to the same file:
    // backups/../outside.db is outside.db in the data directory, which the existence check after
    // the loop looks for.
    for (const QString& folder: {QStringLiteral("../outside.db"), outside, QStringLiteral("sub/outside.db"),
        QStringLiteral(".."), QString(), QStringLiteral("..\\outside.db")})
    {
        QUrlQuery items;
        items.addQueryItem(QStringLiteral("folder"), folder);
        const Answer answer = get(QStringLiteral("ec2/dumpDatabaseToFile?") + items.toString(QUrl::FullyEncoded));
        EXPECT_EQ(400, answer.status) << folder.toStdString();
    }
    EXPECT_FALSE(QFile::exists(outside));
    EXPECT_EQ(QStringList{QStringLiteral("first.db")}, QDir(backups).entryList(QDir::Files));
    // The database goes on after the copies.
    EXPECT_EQ(200, postJson(ApiCommand::saveCamera, camera(QStringLiteral("after"))).status);
}

TEST_F(SecurityTest, oversizedRequestsAreRefusedAndTheServerGoesOn)
{
    // The limits are given to the server at its start through a configuration file, so it has to
    // be stopped and started again. The file lies next to the data directory, not in it.
    ASSERT_EQ(0, stopServer());
    const QString config = QDir(dataDir()).filePath(QStringLiteral("../limits.ini"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("maxBodyBytes=65536\nmaxHeaderBytes=8192\n");
    // Closing flushes the buffered text to disk; the server must not start before that, or it
    // could read an incomplete file.
    file.close();
    ASSERT_TRUE(startServer({QStringLiteral("--config"), config})) << server().standardError().toStdString();

    // 100000 bytes exceed the 65536 allowed. The body is only spaces, which is no JSON, so 413
    // also shows that the size is judged before the content.
    EXPECT_EQ(413, post(QStringLiteral("ec2/saveCamera"), "application/json", QByteArray(100000, ' ')).status);
    // The 20000 characters are in the request line, which counts towards the 8192 bytes allowed
    // for the header.
    EXPECT_EQ(431, get(QStringLiteral("ec2/getCameras?pad=") + QString(20000, QLatin1Char('x'))).status);
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras")).status);
}

TEST_F(SecurityTest, noSecretInTheLog)
{
    ASSERT_EQ(0, stopServer());
    const QString logFile = QDir(dataDir()).filePath(QStringLiteral("../server.log"));
    const QString config = QDir(dataDir()).filePath(QStringLiteral("../verbose.ini"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("logLevel=0:7,3:7\nlogFile=%1\n").arg(logFile).toUtf8());
    file.close();
    ASSERT_TRUE(startServer({QStringLiteral("--config"), config})) << server().standardError().toStdString();

    // The passwords and keys in this test are unusual strings, so finding one in the log cannot be
    // a coincidence.
    const QString userPassword = QStringLiteral("user-secret-93");
    const ApiUserData user = addUser(QStringLiteral("logged"), userPassword);
    // Computes the hash that Digest authentication uses in place of the password. Whoever holds it
    // can answer a challenge without knowing the password, so it counts as a secret as well.
    const QByteArray loginDigest = zr_http::digest::ha1("admin", "trellis", kAdminPassword.toUtf8());
    QUrlQuery items;
    items.addQueryItem(QStringLiteral("login"), QStringLiteral("admin"));
    items.addQueryItem(QStringLiteral("digest"), QString::fromLatin1(loginDigest.toBase64()));
    EXPECT_EQ(200, get(QStringLiteral("ec2/connect?") + items.toString(QUrl::FullyEncoded)).status);
    EXPECT_EQ(200, get(QStringLiteral("ec2/getUsers"), QStringLiteral("logged")).status);
    // A mistyped password is often close to the real one, so a failed login must not leave it in
    // the log either.
    EXPECT_EQ(401, request("GET", QStringLiteral("ec2/getUsers"), {}, {}, QStringLiteral("admin"),
        QStringLiteral("guessed-wrong")).status);
    setPassword(QStringLiteral("admin"), kAdminPassword);
    ApiStreamHubData peer;
    peer.id = WmUuid::createUuid();
    peer.authKey = QStringLiteral("peer-auth-key-55");
    EXPECT_EQ(200, postJson(ApiCommand::saveStreamHub, peer).status);
    // The log is read only after the server has exited, so that whatever it writes while stopping
    // is searched too.
    ASSERT_EQ(0, stopServer());

    QFile log(logFile);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll() + server().standardError();
    // An empty text contains no secret, so without this check a run that logged nothing would
    // pass.
    EXPECT_FALSE(text.isEmpty());
    // The login digest is sought raw, in base64 and percent-encoded, because it travelled in the
    // URL of ec2/connect and a logged URL would show an encoded form.
    for (const QByteArray& secret: {kAdminPassword.toUtf8(), userPassword.toUtf8(), user.digest, user.hash,
        loginDigest, loginDigest.toBase64(), QUrl::toPercentEncoding(QString::fromLatin1(loginDigest.toBase64())),
        QByteArray("peer-auth-key-55"), QByteArray("guessed-wrong")})
    {
        // QByteArray finds an empty array in any text, so this fails if addUser returns a user
        // whose digest or hash is empty.
        EXPECT_FALSE(text.contains(secret)) << secret.toStdString();
    }
}

} // namespace
} // namespace test
