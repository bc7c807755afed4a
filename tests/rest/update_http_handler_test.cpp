// The POST handlers driven over HTTP through a real REST processor pool: JSON records and
// UBJSON transactions, the stamp a change gets here, refused bodies, failed updates, the
// custom action, audit and notification, access rights, and concurrent posts.

#include "rest_test_fixture.h"

#include "support/log_capture.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <thread>

namespace {

using test::RestAnswer;

const QByteArray kJson("application/json");
const QByteArray kUbjson("application/ubjson");
// Compared byte for byte, so a change in wording or key order fails the tests. An undecodable JSON
// body is answered 200 with this result, while an undecodable UBJSON body is answered 400.
const QByteArray kDecodeFailure(
    "{\"error\":2,\"errorString\":\"Can't deserialize input Json data to destination object.\"}");

// Two calls with the same name give different records, because the ids are new each time. A test
// that later compares the recorded params must keep the record it sent in a variable.
ec2::ApiCameraData camera(const QString& name)
{
    ec2::ApiCameraData result;
    result.id = WmUuid::createUuid();
    result.parentId = WmUuid::createUuid();
    result.name = name;
    result.typeId = WmUuid::createUuid();
    return result;
}

// The id may be null, which AccessRights uses for a user saved without one. Permissions keep their
// default here; withPermissions sets them.
ec2::ApiUserData user(const WmUuid& id, const QString& name, bool isAdmin)
{
    ec2::ApiUserData result;
    result.id = id;
    result.name = name;
    result.isAdmin = isAdmin;
    // A user that can log in: a new one without a digest is refused.
    result.digest = QByteArray(32, 'd');
    return result;
}

// Takes the record by value, so the change is made to a copy and the caller's user keeps its
// permissions.
ec2::ApiUserData withPermissions(ec2::ApiUserData user, qint64 permissions)
{
    user.permissions = permissions;
    return user;
}

// Nothing ties the command to the type of the params, so a test can build a transaction whose
// command does not fit its record, such as saveCameras around a single camera.
template<class T>
QByteArray ubjsonTransaction(ec2::ApiCommand::Value command, const T& params)
{
    ec2::WmTransaction<T> transaction(command, params);
    return WmUbjson::serialized(transaction);
}

// Runs with the fixture's default settings and a connection in place. The tests set results, users
// and limits on queryProcessor, post over HTTP, and then read what the processor, the notification
// manager and the audit manager recorded.
class UpdateHttpHandlerTest: public test::RestServerFixture
{
protected:
    // The processor records an update even when it then fails it, so an empty list means that the
    // handler refused the request before handing it over. Custom actions are not looked at here; a
    // test that cares about them checks actions() itself. Call it before the test's first accepted
    // post, since the records add up.
    void expectNothingRun()
    {
        EXPECT_TRUE(queryProcessor.updates().empty());
        EXPECT_TRUE(connection->notificationManager()->notices().empty());
        EXPECT_TRUE(connection->auditManager()->records().empty());
    }
};

TEST_F(UpdateHttpHandlerTest, JsonRecordRunsAsAChangeMadeHere)
{
    // Kept in a variable because its random ids have to match in both the recorded update and the
    // notice.
    const ec2::ApiCameraData door = camera(QStringLiteral("door"));
    const RestAnswer answer = post(QStringLiteral("ec2/saveCamera"), kJson, QJson::serialized(door));
    EXPECT_EQ(200, answer.status);
    EXPECT_TRUE(answer.body.isEmpty());
    EXPECT_EQ(kJson, answer.contentType);

    const auto updates = queryProcessor.updates();
    // ASSERT ends the test here when nothing was recorded; with EXPECT the lines below would index
    // an empty list.
    ASSERT_EQ(1u, updates.size());
    EXPECT_EQ(ec2::ApiCommand::saveCamera, updates[0].command);
    EXPECT_EQ(moduleId, updates[0].peerID);
    EXPECT_EQ(ec2::tdiRestUpdate, updates[0].deliveryInfo);
    // The handler passes the change on without a database stamp. The stamp appears further down,
    // in the notice, with the processor's dbID and sequence 1 for the first update.
    EXPECT_TRUE(updates[0].persistentInfo.isNull());
    EXPECT_FALSE(updates[0].isLocal);
    EXPECT_EQ(QJson::serialized(door), updates[0].params);

    // The notification gets the transaction as the query processor stamped it.
    const auto notices = connection->notificationManager()->notices();
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(ec2::ApiCommand::saveCamera, notices[0].command);
    EXPECT_EQ(queryProcessor.dbId, notices[0].persistentInfo.dbID);
    EXPECT_EQ(1, notices[0].persistentInfo.sequence);
    EXPECT_EQ(QJson::serialized(door), notices[0].params);
    // A camera save writes no audit record.
    EXPECT_TRUE(connection->auditManager()->records().empty());
    EXPECT_EQ(1, queryProcessor.updateCompletions());
}

TEST_F(UpdateHttpHandlerTest, PathAndContentTypeForms)
{
    struct Case
    {
        const char* path;
        const char* contentType;
    };
    // In turn: a trailing slash, a charset parameter after the type, a query string that names
    // another command and format, and a content type in other letter case. The path alone decides
    // the command, so command=removeCamera must have no effect.
    const Case cases[] = {
        {"ec2/saveCamera/", "application/json"},
        {"ec2/saveCamera", "application/json; charset=utf-8"},
        {"ec2/saveCamera?command=removeCamera&format=csv", "application/json"},
        {"ec2/saveCamera", "Application/JSON"},
    };
    for (const Case& c: cases)
        EXPECT_EQ(200, post(QLatin1String(c.path), c.contentType, QJson::serialized(camera("x"))).status) << c.path;
    for (const auto& update: queryProcessor.updates())
        EXPECT_EQ(ec2::ApiCommand::saveCamera, update.command);
    // Four cases give four updates. The count also backs the loop above, which would pass without
    // checking anything if no update had been recorded.
    EXPECT_EQ(4u, queryProcessor.updates().size());
}

TEST_F(UpdateHttpHandlerTest, UndecodableJsonAnswersTheRestResult)
{
    // In turn: no JSON at all, an empty body, a record cut short, a list where one record is
    // expected, and an id of the wrong type. They share one answer, and its status is 200, so a
    // client has to read the body to learn that the change was not made.
    for (const QByteArray& body: {QByteArray("not json"), QByteArray(""), QByteArray("{\"name\":"),
        QByteArray("[{\"name\":\"door\"}]"), QByteArray("{\"id\":[1,2]}")})
    {
        const RestAnswer answer = post(QStringLiteral("ec2/saveCamera"), kJson, body);
        EXPECT_EQ(200, answer.status) << body.toStdString();
        EXPECT_EQ(kDecodeFailure, answer.body) << body.toStdString();
        EXPECT_EQ(kJson, answer.contentType);
    }
    // A list path refuses a single record; the custom action does not run either.
    EXPECT_EQ(kDecodeFailure, post(QStringLiteral("ec2/saveCameras"), kJson, QJson::serialized(camera("x"))).body);
    // This command takes a single id record, so even an empty list does not decode. The action
    // list is checked separately below, as expectNothingRun does not cover it.
    EXPECT_EQ(kDecodeFailure, post(QStringLiteral("ec2/forcePrimaryTimeServer"), kJson, "[]").body);
    EXPECT_TRUE(actions().empty());
    expectNothingRun();
}

TEST_F(UpdateHttpHandlerTest, BodiesOfOtherTypesAreRefused)
{
    // The content type with a space before the semicolon is refused, although the form without the
    // space is accepted in PathAndContentTypeForms. An empty type is refused too and is not taken
    // for JSON.
    for (const char* contentType: {"text/csv", "application/xml", "text/plain", "", "application/json ;charset=utf-8",
             "application/x-protobuf"})
    {
        const RestAnswer answer = post(QStringLiteral("ec2/saveCamera"), contentType, QJson::serialized(camera("x")));
        EXPECT_EQ(415, answer.status) << contentType;
        // The second argument is the error number expected in the body. Only the start of the
        // reason is compared, because it ends with the type that was sent and so differs from case
        // to case.
        EXPECT_TRUE(test::restResultReason(answer, 2).startsWith(QLatin1String(
            "a change's body is application/json (the record) or application/ubjson (the transaction), not ")))
            << contentType;
    }
    expectNothingRun();
}

// Every refusal says why in the body but a GET's, whose empty answer's reason goes to the
// log; the server's own failures (500) are also logged: one warning line with the method,
// the path, the status and the reason, never the body.
TEST_F(UpdateHttpHandlerTest, RefusalsTellTheirReason)
{
    // One request and what is expected of it. The updateResult matters only when the request gets
    // as far as the processor; the first three cases are refused earlier and leave it at ok.
    struct Case
    {
        const char* name;
        QByteArray method;
        QByteArray contentType;
        QByteArray body;
        ec2::ErrorCode updateResult;
        int status;
        int error;                  // of the body's result; -1 for an empty body
        const char* bodyReason;     // a part of the body's reason
        const char* logLine;        // the warning line; null when nothing is logged
    };
    // A name that occurs nowhere else, so that finding it in a log line can only mean that the
    // body was written there.
    const QByteArray record = QJson::serialized(camera("secret-camera-name"));
    // The GET case has no body in its answer, so its reason is expected in the log. The broken
    // UBJSON case sends the JSON record under the UBJSON type. Of the failed updates, conflict is
    // the caller's error (409, not logged), while forbidden and dbError are answered 500 and
    // logged.
    const Case cases[] = {
        {"GET", "GET", {}, {}, ec2::ErrorCode::ok, 400, -1, "",
            "UpdateHttpHandler: GET /ec2/saveCamera answered 400: an update takes a POST"},
        {"form", "POST", "application/x-www-form-urlencoded", record, ec2::ErrorCode::ok, 415, 2,
            "not application/x-www-form-urlencoded", nullptr},
        {"broken UBJSON", "POST", kUbjson, record, ec2::ErrorCode::ok, 400, 2,
            "the UBJSON body does not decode as a transaction of saveCamera", nullptr},
        {"conflict", "POST", kJson, record, ec2::ErrorCode::conflict, 409, int(ec2::ErrorCode::conflict),
            "another kind of object", nullptr},
        {"read-only", "POST", kJson, record, ec2::ErrorCode::forbidden, 500, int(ec2::ErrorCode::forbidden),
            "the database is read-only (ecDbReadOnly)",
            "UpdateHttpHandler: POST /ec2/saveCamera answered 500: the database is read-only (ecDbReadOnly)"},
        {"SQL failure", "POST", kJson, record, ec2::ErrorCode::dbError, 500, int(ec2::ErrorCode::dbError),
            "the update failed: dbError", "UpdateHttpHandler: POST /ec2/saveCamera answered 500: the update failed: dbError"},
    };
    for (const Case& c: cases)
    {
        // Copied so that the function below holds its own value and does not depend on this
        // iteration, as it stays set on the processor until it is replaced.
        const ec2::ErrorCode result = c.updateResult;
        queryProcessor.updateResult = [result](const test::RecordedUpdate&) { return result; };
        // A new capture for each case, made before the request, so that the lines counted below
        // come from this case and not from an earlier one.
        test::LogCapture log;
        const RestAnswer answer = request(c.method, QStringLiteral("ec2/saveCamera"), c.contentType, c.body);
        EXPECT_EQ(c.status, answer.status) << c.name;
        if (c.error < 0)
        {
            EXPECT_TRUE(answer.body.isEmpty()) << c.name;
        }
        else
        {
            EXPECT_TRUE(test::restResultReason(answer, c.error).contains(QLatin1String(c.bodyReason))) << c.name;
        }
        const QStringList lines = log.lines();
        // filter() matches a part of a line, so this counts the handler's lines whatever they say:
        // exactly one when a warning is expected, none otherwise. A second, differently worded
        // line would fail here.
        EXPECT_EQ(c.logLine ? 1 : 0, lines.filter(QStringLiteral("UpdateHttpHandler")).size()) << c.name << ": "
            << lines.join(QLatin1Char('\n')).toStdString();
        if (c.logLine)
        {
            // contains() on a string list compares whole lines, so the method, path, status and
            // reason must match exactly with nothing added.
            EXPECT_TRUE(lines.contains(QLatin1String(c.logLine))) << c.name << ": "
                << lines.join(QLatin1Char('\n')).toStdString();
        }
        EXPECT_TRUE(lines.filter(QStringLiteral("secret-camera-name")).isEmpty()) << c.name;
    }
    // Without a function set, the processor goes back to accepting updates, so the refusal below
    // cannot come from the last case's dbError.
    queryProcessor.updateResult = nullptr;

    // A UBJSON transaction of another command is told why, in the body.
    const RestAnswer other = post(QStringLiteral("ec2/saveCamera"), kUbjson,
        ubjsonTransaction(ec2::ApiCommand::removeCamera, ec2::ApiIdData(WmUuid::createUuid())));
    // The body decodes here but carries the wrong command, so the result holds error 1 and not the
    // 2 of a body that does not decode.
    EXPECT_EQ(400, other.status);
    EXPECT_EQ(QStringLiteral("the transaction's command removeCamera is not the path's saveCamera"),
        test::restResultReason(other, 1));
}

TEST_F(UpdateHttpHandlerTest, UbjsonTransactionLosesItsForgedStamp)
{
    const ec2::ApiCameraData door = camera(QStringLiteral("door"));
    // Each stamp field is given a value that cannot be mistaken for the server's own. A sequence
    // of 77 goes in; the processor must see 0, and the peer must have become moduleId.
    ec2::WmTransaction<ec2::ApiCameraData> forged(ec2::ApiCommand::saveCamera, door);
    forged.peerID = WmUuid::createUuid();
    forged.persistentInfo.dbID = WmUuid::createUuid();   // another server's database
    forged.persistentInfo.sequence = 77;
    forged.persistentInfo.timestamp = 4102444800000LL;

    const RestAnswer answer = post(QStringLiteral("ec2/saveCamera"), kUbjson, WmUbjson::serialized(forged));
    EXPECT_EQ(200, answer.status);
    EXPECT_TRUE(answer.body.isEmpty());

    const auto updates = queryProcessor.updates();
    ASSERT_EQ(1u, updates.size());
    EXPECT_EQ(ec2::ApiCommand::saveCamera, updates[0].command);
    EXPECT_TRUE(updates[0].persistentInfo.isNull());
    EXPECT_EQ(0, updates[0].persistentInfo.sequence);
    EXPECT_EQ(0, updates[0].persistentInfo.timestamp);
    EXPECT_EQ(moduleId, updates[0].peerID);
    EXPECT_EQ(ec2::tdiRestUpdate, updates[0].deliveryInfo);
    // Only the stamp is dropped; the record itself arrives as it was sent.
    EXPECT_EQ(QJson::serialized(door), updates[0].params);

    // Only this server's log stamped it.
    const auto notices = connection->notificationManager()->notices();
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(queryProcessor.dbId, notices[0].persistentInfo.dbID);
}

TEST_F(UpdateHttpHandlerTest, UbjsonLocalFlagIsKeptForAnAdministratorOnly)
{
    queryProcessor.users = {user(adminId, QStringLiteral("admin"), true), user(plainUserId, QStringLiteral("user"), false)};
    // A flag that is not allowed is cleared and the post still succeeds: a plain user sending
    // isLocal true gets 200, and the recorded update has isLocal false.
    const struct
    {
        const char* user;
        bool local;
        bool keptLocal;
    } cases[] = {
        {"admin", true, true},
        {"admin", false, false},
        // Anyone else's change reaches the other servers whatever it asks.
        {"user", true, false},
        {"user", false, false},
    };
    for (const auto& c: cases)
    {
        ec2::WmTransaction<ec2::ApiCameraData> tran(ec2::ApiCommand::saveCamera, camera(QStringLiteral("door")));
        tran.isLocal = c.local;
        // Updates of earlier iterations stay recorded, so the test expects one more than before
        // and looks at the last one.
        const size_t before = queryProcessor.updates().size();
        ASSERT_EQ(200, post(QStringLiteral("ec2/saveCamera"), kUbjson, WmUbjson::serialized(tran),
            QLatin1String(c.user)).status) << c.user << c.local;
        const auto updates = queryProcessor.updates();
        ASSERT_EQ(before + 1, updates.size());
        EXPECT_EQ(c.keptLocal, updates.back().isLocal) << c.user << c.local;
        EXPECT_EQ(moduleId, updates.back().peerID);
    }
}

TEST_F(UpdateHttpHandlerTest, UbjsonTransactionMustCarryThePathsCommand)
{
    // One id record fits all the removals below, so their bodies differ in the command alone and
    // the refusals must come from comparing it with the path's.
    const ec2::ApiIdData id(WmUuid::createUuid());
    EXPECT_EQ(400, post(QStringLiteral("ec2/removeResource"), kUbjson,
        ubjsonTransaction(ec2::ApiCommand::removeUser, id)).status);
    EXPECT_EQ(400, post(QStringLiteral("ec2/removeStorage"), kUbjson,
        ubjsonTransaction(ec2::ApiCommand::NotDefined, id)).status);
    EXPECT_EQ(400, post(QStringLiteral("ec2/saveCamera"), kUbjson,
        ubjsonTransaction(ec2::ApiCommand::saveCameras, camera("x"))).status);
    // Has to come before the matching post below, which leaves an update and would make this check
    // fail.
    expectNothingRun();

    EXPECT_EQ(200, post(QStringLiteral("ec2/removeStorage"), kUbjson,
        ubjsonTransaction(ec2::ApiCommand::removeStorage, id)).status);
    ASSERT_EQ(1u, queryProcessor.updates().size());
    EXPECT_EQ(ec2::ApiCommand::removeStorage, queryProcessor.updates()[0].command);
}

TEST_F(UpdateHttpHandlerTest, UndecodableUbjsonIs400)
{
    // A valid transaction from which the cut bodies are taken. Sent whole at the end, it is
    // accepted, so the cut ones are refused for being incomplete and for no other fault in the
    // data.
    const QByteArray whole = ubjsonTransaction(ec2::ApiCommand::saveCamera, camera("door"));
    // In UBJSON '[' opens an array, so the last body is 100000 arrays nested in one another and
    // never closed. The decoder must give up on it with a 400 and not run out of stack.
    for (const QByteArray& body: {QByteArray(), QByteArray("garbage"), whole.left(whole.size() / 2),
        whole.left(10), QByteArray(100000, '[')})
    {
        const RestAnswer answer = post(QStringLiteral("ec2/saveCamera"), kUbjson, body);
        EXPECT_EQ(400, answer.status) << body.size();
        EXPECT_EQ(QStringLiteral("the UBJSON body does not decode as a transaction of saveCamera"),
            test::restResultReason(answer, 2));
    }
    expectNothingRun();
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveCamera"), kUbjson, whole).status);
}

TEST_F(UpdateHttpHandlerTest, FailedUpdateIs500WithoutAuditOrNotification)
{
    queryProcessor.updateResult = [](const test::RecordedUpdate&) { return ec2::ErrorCode::dbError; };
    // Uses saveUser because a successful one writes an audit record, as
    // AuditedChangesWriteTheirRecord shows. With saveCamera, which is never audited, the empty
    // audit list below would prove nothing.
    const RestAnswer answer = post(QStringLiteral("ec2/saveUser"), kJson, QJson::serialized(user(WmUuid::createUuid(),
        QStringLiteral("guard"), false)));
    EXPECT_EQ(500, answer.status);
    EXPECT_EQ(QStringLiteral("the update failed: dbError"), test::restResultReason(answer, int(ec2::ErrorCode::dbError)));
    // The update did reach the processor and failed there, which sets this case apart from a
    // refusal by the handler.
    EXPECT_EQ(1u, queryProcessor.updates().size());
    EXPECT_TRUE(connection->notificationManager()->notices().empty());
    EXPECT_TRUE(connection->auditManager()->records().empty());
}

// Refused while the server restarts to replace its database: the caller learns why and
// that nothing changed, so it sends the change again once the server serves.
TEST_F(UpdateHttpHandlerTest, ChangesRefusedForARestartAre503WithTheReason)
{
    queryProcessor.updateResult = [](const test::RecordedUpdate&) { return ec2::ErrorCode::unavailable; };
    for (const char* path: {"ec2/saveCamera", "ec2/restoreDatabase"})
    {
        // Each path needs a body that decodes as its own record. Otherwise the answer would be the
        // decode failure with status 200, and the processor would not be asked.
        const QByteArray body = QByteArray(path).endsWith("Camera") ? QJson::serialized(camera("door"))
            : QByteArray("{\"data\":\"\"}");
        const RestAnswer answer = post(QLatin1String(path), kJson, body);
        EXPECT_EQ(503, answer.status) << path;
        const QJsonObject result = QJsonDocument::fromJson(answer.body).object();
        EXPECT_EQ(int(ec2::ErrorCode::unavailable), result.value(QStringLiteral("error")).toInt()) << path;
        EXPECT_TRUE(result.value(QStringLiteral("errorString")).toString().contains(QLatin1String("restarts")))
            << answer.body.toStdString();
    }
    EXPECT_TRUE(connection->notificationManager()->notices().empty());
    EXPECT_TRUE(connection->auditManager()->records().empty());
}

// A change that cannot start (its user has as many waiting as it may, or it did not start
// within the bound) is answered 503 with the reason and when to try again, not waited for
// without end; nothing is notified or audited.
TEST_F(UpdateHttpHandlerTest, ChangesThatCannotStartAre503WithTheReasonAndWhenToRetry)
{
    // Keeps the second case short, and is the number that its reason must quote: "could not start
    // within 200 ms".
    queryProcessor.limits.startTimeout = std::chrono::milliseconds(200);
    // Both cases carry the error busy and status 503, so the reason is what tells them apart. In
    // the first the processor answers busy at once; in the second the update is held until the
    // time set above runs out.
    const struct
    {
        const char* name;
        bool hold;
        const char* reason;
    } cases[] = {
        {"one too many of the user's", false, "wait already"},
        {"not started in time", true, "could not start within 200 ms"},
    };
    for (const auto& c: cases)
    {
        queryProcessor.holdUpdates = c.hold;
        queryProcessor.updateResult = [](const test::RecordedUpdate&) { return ec2::ErrorCode::busy; };
        const RestAnswer answer = post(QStringLiteral("ec2/saveCamera"), kJson, QJson::serialized(camera("door")));
        EXPECT_EQ(503, answer.status) << c.name;
        // Retry-After counts in seconds when it is a plain number, so the client is asked to wait
        // five seconds.
        EXPECT_EQ(QByteArray("5"), zr_http::getHeaderValue(answer.headers, "Retry-After")) << c.name;
        EXPECT_TRUE(test::restResultReason(answer, int(ec2::ErrorCode::busy)).contains(QLatin1String(c.reason)))
            << c.name << ": " << answer.body.toStdString();
    }
    EXPECT_TRUE(connection->notificationManager()->notices().empty());
    EXPECT_TRUE(connection->auditManager()->records().empty());
}

// One update runs alone under the update mutex: a user who is not an administrator sends
// no list longer than it may carry; refused before it is queued, with the reason.
TEST_F(UpdateHttpHandlerTest, AUserWhoIsNotAnAdministratorSendsNoListLongerThanAnUpdateMayCarry)
{
    // The limit itself is still allowed. With 2 set, the plain user's list of three is answered
    // 413 and the list of two 200, while the administrator's list of three passes.
    queryProcessor.limits.maxItemsPerUpdate = 2;
    const auto cameras = [](int count)
        {
            ec2::ApiCameraDataList list;
            for (int i = 0; i < count; ++i)
                list.push_back(camera(QStringLiteral("cam %1").arg(i)));
            return QJson::serialized(list);
        };
    const RestAnswer tooLong = post(QStringLiteral("ec2/saveCameras"), kJson, cameras(3), QStringLiteral("user"));
    EXPECT_EQ(413, tooLong.status);
    EXPECT_TRUE(test::restResultReason(tooLong, int(ec2::ErrorCode::tooLarge)).contains(QLatin1String("at most 2")))
        << tooLong.body.toStdString();
    EXPECT_TRUE(queryProcessor.updates().empty());
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveCameras"), kJson, cameras(2), QStringLiteral("user")).status);
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveCameras"), kJson, cameras(3)).status);
    // A list counts as one update however long it is: one for the user's two cameras and one for
    // the administrator's three. The refused list left none.
    EXPECT_EQ(2u, queryProcessor.updates().size());
}

// A refused or failed change changes nothing: the custom action (the choice of the primary
// time server) runs only once the change succeeded.
TEST_F(UpdateHttpHandlerTest, CustomActionRunsOnlyAfterSuccess)
{
    const ec2::ApiIdData server(WmUuid::createUuid());
    const QByteArray body = QJson::serialized(server);
    const struct
    {
        ec2::ErrorCode result;
        int status;
    } refusals[] = {
        {ec2::ErrorCode::busy, 503},            // its user's queue is full
        {ec2::ErrorCode::unavailable, 503},     // the server restarts to replace its database
        {ec2::ErrorCode::tooLarge, 413},
        {ec2::ErrorCode::forbidden, 500},
        {ec2::ErrorCode::dbError, 500},
    };
    for (const auto& refusal: refusals)
    {
        // The function reads the entry through a reference, which holds because the table outlives
        // the loop and the function is replaced after it.
        queryProcessor.updateResult = [&refusal](const test::RecordedUpdate&) { return refusal.result; };
        EXPECT_EQ(refusal.status, post(QStringLiteral("ec2/forcePrimaryTimeServer"), kJson, body).status)
            << ec2::toString(refusal.result).toStdString();
        EXPECT_TRUE(actions().empty()) << ec2::toString(refusal.result).toStdString();
    }
    // Needed before the success case: the function from the last round would otherwise go on
    // answering dbError.
    queryProcessor.updateResult = nullptr;
    EXPECT_EQ(200, post(QStringLiteral("ec2/forcePrimaryTimeServer"), kJson, body).status);
    EXPECT_EQ(std::vector<WmUuid>({server.id}), actions());

    // No other handler has one.
    EXPECT_EQ(200, post(QStringLiteral("ec2/removeLayout"), kJson, body).status);
    // The removal was posted with the same id record and succeeded, yet the list still has the
    // single entry from the time server command.
    EXPECT_EQ(1u, actions().size());
}

TEST_F(UpdateHttpHandlerTest, AuditedChangesWriteTheirRecord)
{
    // Four successful posts follow, and two of them are audited: saveUser and removeResource.
    // saveCamera and saveClientInfo leave no record, which gives the count of two below.
    const ec2::ApiUserData guard = user(WmUuid::createUuid(), QStringLiteral("guard"), false);
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveUser"), kJson, QJson::serialized(guard)).status);
    const ec2::ApiIdData removed(WmUuid::createUuid());
    EXPECT_EQ(200, post(QStringLiteral("ec2/removeResource"), kJson, QJson::serialized(removed)).status);
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveCamera"), kJson, QJson::serialized(camera("door"))).status);
    ec2::ApiClientInfoData client;
    client.id = WmUuid::createUuid();
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveClientInfo"), kJson, QJson::serialized(client)).status);

    const auto records = connection->auditManager()->records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(ec2::ApiCommand::saveUser, records[0].command);
    EXPECT_EQ(QJson::serialized(guard), records[0].params);
    // The posts name no user, and the fixture then logs in as admin; the record must carry the
    // name of whoever posted.
    EXPECT_EQ(QStringLiteral("admin"), records[0].userName);
    EXPECT_EQ(ec2::ApiCommand::removeResource, records[1].command);
    // Notification does not depend on auditing: all four changes are announced.
    EXPECT_EQ(4u, connection->notificationManager()->notices().size());
}

TEST_F(UpdateHttpHandlerTest, ListsRunUnderTheirListCommands)
{
    // Two ids in one post must become one removeStorages update holding both, not two
    // removeStorage updates.
    const ec2::ApiIdDataList ids{ec2::ApiIdData(WmUuid::createUuid()), ec2::ApiIdData(WmUuid::createUuid())};
    EXPECT_EQ(200, post(QStringLiteral("ec2/removeStorages"), kJson, QJson::serialized(ids)).status);
    // An empty list is a valid body and still runs as an update; it is not skipped or taken for a
    // decode failure.
    EXPECT_EQ(200, post(QStringLiteral("ec2/setResourceParams"), kJson, "[]").status);
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveCameras"), kUbjson,
        ubjsonTransaction(ec2::ApiCommand::saveCameras, ec2::ApiCameraDataList{camera("a"), camera("b")})).status);
    const auto updates = queryProcessor.updates();
    ASSERT_EQ(3u, updates.size());
    EXPECT_EQ(ec2::ApiCommand::removeStorages, updates[0].command);
    EXPECT_EQ(QJson::serialized(ids), updates[0].params);
    EXPECT_EQ(ec2::ApiCommand::setResourceParams, updates[1].command);
    EXPECT_EQ(ec2::ApiCommand::saveCameras, updates[2].command);
}

// The commands and records that a user who is not an administrator may not post, and
// what the same user may do.
TEST_F(UpdateHttpHandlerTest, AccessRights)
{
    // This id is neither among the users nor among the servers set below, so removing it touches
    // nothing that a plain user may not remove.
    const WmUuid cameraId = WmUuid::createUuid();
    queryProcessor.users = {user(adminId, QStringLiteral("admin"), true), user(plainUserId, QStringLiteral("user"), false)};
    ec2::ApiStreamHubData server;
    server.id = WmUuid::createUuid();
    queryProcessor.servers = {server};

    // userStatus is what the plain user gets. The same rows are posted again as the administrator,
    // who is expected to get 200 for all of them.
    struct Case
    {
        const char* name;
        const char* path;
        QByteArray body;
        int userStatus;
    };
    // Saving a user passes only for the poster's own record with nothing raised: isAdmin set to
    // true or permissions of 0xFFFF turn the same save into a 403. In a list one forbidden id is
    // enough to refuse the whole, as with the camera id followed by adminId.
    const Case cases[] = {
        {"restore", "ec2/restoreDatabase", "{\"data\":\"\"}", 403},
        {"upload update", "ec2/uploadUpdate", "{}", 403},
        {"install update", "ec2/installUpdate", "{}", 403},
        {"save another user", "ec2/saveUser", QJson::serialized(user(adminId, "admin", true)), 403},
        {"save a new user", "ec2/saveUser", QJson::serialized(user(WmUuid::createUuid(), "new", false)), 403},
        {"save a user without id", "ec2/saveUser", QJson::serialized(user(WmUuid(), "new", false)), 403},
        {"make itself an administrator", "ec2/saveUser", QJson::serialized(user(plainUserId, "user", true)), 403},
        {"raise its own permissions", "ec2/saveUser", QJson::serialized(withPermissions(user(plainUserId, "user", false),
            0xFFFF)), 403},
        {"remove another user", "ec2/removeUser", QJson::serialized(ec2::ApiIdData(adminId)), 403},
        {"remove another user as a resource", "ec2/removeResource", QJson::serialized(ec2::ApiIdData(adminId)), 403},
        {"remove another user among resources", "ec2/removeResources",
            QJson::serialized(ec2::ApiIdDataList{ec2::ApiIdData(cameraId), ec2::ApiIdData(adminId)}), 403},
        // Every removal by id deletes what the id names, a user too.
        {"remove another user as a camera", "ec2/removeCamera", QJson::serialized(ec2::ApiIdData(adminId)), 403},
        {"remove another user as a layout", "ec2/removeLayout", QJson::serialized(ec2::ApiIdData(adminId)), 403},
        // A server goes with its cameras and storages; a reset takes every rule; the time
        // source moves every server's clock.
        {"remove a server", "ec2/removeStreamHub", QJson::serialized(ec2::ApiIdData(server.id)), 403},
        {"remove a server as a resource", "ec2/removeResource", QJson::serialized(ec2::ApiIdData(server.id)), 403},
        {"remove a server among resources", "ec2/removeResources",
            QJson::serialized(ec2::ApiIdDataList{ec2::ApiIdData(cameraId), ec2::ApiIdData(server.id)}), 403},
        {"reset the event rules", "ec2/resetBusinessRules", "{\"defaultRules\":[]}", 403},
        {"choose the primary time server", "ec2/forcePrimaryTimeServer", QJson::serialized(ec2::ApiIdData(server.id)),
            403},
        {"remove a camera by its command", "ec2/removeCamera", QJson::serialized(ec2::ApiIdData(cameraId)), 200},
        {"save itself", "ec2/saveUser", QJson::serialized(user(plainUserId, "user", false)), 200},
        {"remove a camera", "ec2/removeResource", QJson::serialized(ec2::ApiIdData(cameraId)), 200},
        {"remove cameras", "ec2/removeResources", QJson::serialized(ec2::ApiIdDataList{ec2::ApiIdData(cameraId)}), 200},
        {"remove itself as a resource", "ec2/removeResource", QJson::serialized(ec2::ApiIdData(plainUserId)), 200},
        {"remove itself", "ec2/removeUser", QJson::serialized(ec2::ApiIdData(plainUserId)), 200},
        {"save a camera", "ec2/saveCamera", QJson::serialized(camera("door")), 200},
    };
    for (const Case& c: cases)
    {
        // Taken anew for each case, because a permitted post adds one update and a refused one
        // must add none.
        const size_t before = queryProcessor.updates().size();
        const RestAnswer answer = post(QLatin1String(c.path), kJson, c.body, QStringLiteral("user"));
        EXPECT_EQ(c.userStatus, answer.status) << c.name;
        EXPECT_EQ(c.userStatus == 200 ? before + 1 : before, queryProcessor.updates().size()) << c.name;
        if (c.userStatus == 403)
        {
            // The 5 is the error number that a refusal for missing rights carries in its body,
            // next to a reason that must not be empty.
            EXPECT_FALSE(test::restResultReason(answer, 5).isEmpty()) << c.name;
        }
    }
    for (const Case& c: cases)
        EXPECT_EQ(200, post(QLatin1String(c.path), kJson, c.body).status) << "admin: " << c.name;

    // The UBJSON route is checked alike.
    EXPECT_EQ(403, post(QStringLiteral("ec2/saveUser"), kUbjson,
        ubjsonTransaction(ec2::ApiCommand::saveUser, user(adminId, "admin", false)), QStringLiteral("user")).status);
    // When the users cannot be read, a removal that may touch one is not run.
    queryProcessor.userReadResult = ec2::ErrorCode::dbError;
    // The same removal by the same user was answered 200 in the table above. Now it cannot be told
    // whether the id names a user, so the answer is 500 and the count must stay as it is. This
    // comes last because the read failure stays set.
    const size_t before = queryProcessor.updates().size();
    EXPECT_EQ(500, post(QStringLiteral("ec2/removeResource"), kJson, QJson::serialized(ec2::ApiIdData(cameraId)),
        QStringLiteral("user")).status);
    EXPECT_EQ(before, queryProcessor.updates().size());
}

TEST_F(UpdateHttpHandlerTest, ConcurrentPostsGetTheirOwnStatus)
{
    // May be called for several posts at once, so it decides from the update alone and shares no
    // state. The camera's name is part of the params, which lets each post choose its own result.
    queryProcessor.updateResult =
        [](const test::RecordedUpdate& update)
        {
            return update.params.contains("broken") ? ec2::ErrorCode::dbError : ec2::ErrorCode::ok;
        };
    constexpr int kThreads = 16;
    constexpr int kPostsPerThread = 6;
    // Atomic because sixteen threads may add to it at the same time. The threads only count, and
    // the check is made once after the join.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
    {
        // The index is captured by value, since the loop goes on changing it while the thread
        // runs. The rest is captured by reference, which holds because the threads are joined
        // before the test ends.
        threads.emplace_back(
            [&, i]()
            {
                WmHttpClient http;
                http.setUserName(QStringLiteral("admin"));
                http.setUserPassword(QStringLiteral("admin password"));
                for (int n = 0; n < kPostsPerThread; ++n)
                {
                    // Good and bad posts alternate within a thread and between neighbours: thread
                    // 0 starts with a broken one, thread 1 with a fine one. Out of six posts,
                    // three are broken in every thread.
                    const bool broken = (i + n) % 2 == 0;
                    const QString name = QStringLiteral("%1-%2-%3").arg(broken ? "broken" : "fine").arg(i).arg(n);
                    const bool answered = http.doPost(url(QStringLiteral("ec2/saveCamera")), kJson,
                        QJson::serialized(camera(name)));
                    // A status that belongs to another thread's post shows up here, as does a
                    // request that got no answer.
                    if (!answered || http.statusCode() != (broken ? 500 : 200))
                        ++mismatches;
                }
            });
    }
    for (auto& thread: threads)
        thread.join();

    EXPECT_EQ(0, mismatches.load());
    // 16 threads with 6 posts make 96 updates, the failing ones included, since the processor
    // records them as well.
    EXPECT_EQ(size_t(kThreads * kPostsPerThread), queryProcessor.updates().size());
    EXPECT_EQ(kThreads * kPostsPerThread, queryProcessor.updateCompletions());
    // Half of the 96 succeed, so 48 notices are expected; a failed update sends none.
    EXPECT_EQ(size_t(kThreads * kPostsPerThread / 2), connection->notificationManager()->notices().size());
}

// Starts the server with a body limit of 4096 bytes, so that a body over the limit can stay small.
class SmallBodyLimitTest: public test::RestServerFixture
{
protected:
    WmHttpServerSettings serverSettings() const override
    {
        WmHttpServerSettings settings;
        settings.maxBodyBytes = 4096;
        return settings;
    }
};

TEST_F(SmallBodyLimitTest, OversizedBodyIsRefusedAndTheServerGoesOn)
{
    ec2::ApiCameraData big = camera(QStringLiteral("big"));
    // The url alone is 8192 characters, twice the limit, so the body is too large whatever the
    // other fields take.
    big.url = QString(8192, QLatin1Char('u'));
    EXPECT_EQ(413, post(QStringLiteral("ec2/saveCamera"), kJson, QJson::serialized(big)).status);
    EXPECT_TRUE(queryProcessor.updates().empty());
    // A later post must still be served, so the refusal may not leave the server unable to take
    // requests.
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveCamera"), kJson, QJson::serialized(camera("small"))).status);
    EXPECT_EQ(1u, queryProcessor.updates().size());
}

// Records are kilobytes: their commands refuse a body that only a file or a whole
// database needs, which the commands carrying those still take.
TEST_F(UpdateHttpHandlerTest, RecordCommandsHaveALowerBodyLimit)
{
    // One byte over 16 MiB, and all spaces, so it is not valid JSON either. The record command
    // must refuse it for its size with 413; a decode failure would be answered 200.
    const QByteArray huge(16 * 1024 * 1024 + 1, ' ');
    EXPECT_EQ(413, post(QStringLiteral("ec2/saveCamera"), kJson, huge).status);
    EXPECT_TRUE(queryProcessor.updates().empty());
    // Only the size refusal is ruled out. The spaces do not decode as a database record, so the
    // test does not expect success here.
    EXPECT_NE(413, post(QStringLiteral("ec2/restoreDatabase"), kJson, huge).status);
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveCamera"), kJson, QJson::serialized(camera("small"))).status);
}

// Drops the connection from the context during setup, so the handlers find none when a request
// comes in.
class WithoutConnectionTest: public test::RestServerFixture
{
protected:
    void configure(Context* context) override { context->connection.reset(); }
};

TEST_F(WithoutConnectionTest, UpdateHandlersAnswerWithoutAConnection)
{
    // The body is a valid record, so the 500 comes from the absent connection, and the handler
    // must answer it before the processor is given the update.
    EXPECT_EQ(500, post(QStringLiteral("ec2/saveCamera"), kJson, QJson::serialized(camera("door"))).status);
    EXPECT_TRUE(queryProcessor.updates().empty());
    // Queries do not need it.
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras")).status);
}

} // namespace
