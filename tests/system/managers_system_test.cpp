// The managers of a remote connection to a real server: each kind's operation table (see
// support/manager_cases.h) run through the connection's manager interfaces, with the same
// handler values and the same log rows, now on the server, as over the server's own
// query processor; and the user save that keeps the connection's password in step.
#include "system_fixture.h"
#include "support/manager_cases.h"

#include "connection/ec2_connection_factory.h"
#include "connection/remote_ec2_connection.h"

#include "common/resource/wm_user_resource.h"

#include <QtCore/QProcess>

#include <algorithm>
#include <chrono>
#include <future>

namespace test {
namespace {

using namespace ec2;

// Drives the manager interfaces of a remote connection against a real server process and compares
// each answer with what the server itself reports. SetUp opens one administrator connection
// through a factory, and the tests call managers on it and wait for the asynchronous answers
// through ManagerCall objects. The parameterised test also reads the server's transaction log
// before and after each operation, to see what that operation added. The other tests cover the
// password the connection logs in with, a stopped server and a separate example program.
class RemoteManagersTest: public SystemTest
{
protected:
    // The base set-up runs first because connect() needs the server's address. A null connection
    // is a fatal failure here, and GoogleTest then skips the test body, so the tests use
    // m_connection without checking it.
    void SetUp() override
    {
        SystemTest::SetUp();
        m_factory = std::make_unique<Ec2DirectConnectionFactory>(Wm::PeerType::desktopClient);
        m_factory->setContext(m_host.context());
        m_connection = connect(kAdminPassword);
        ASSERT_TRUE(m_connection);
        useResourceTypes(query<ApiResourceTypeDataList>(QStringLiteral("ec2/getResourceTypes")));
    }

    // Releases in the reverse order of SetUp: the connection goes before the factory that made it,
    // and both before the base fixture's clean-up. This also runs after a failed SetUp, where
    // resetting an empty pointer does nothing.
    void TearDown() override
    {
        m_connection.reset();
        m_factory.reset();
        SystemTest::TearDown();
    }

    // Turns the asynchronous connectAsync() into a blocking call. Both an error code and a wait of
    // more than 60 seconds come back as a null pointer, so callers have one thing to check.
    AbstractECConnectionPtr connect(const QString& password, const QString& user = QStringLiteral("admin"))
    {
        QUrl url = server().url();
        url.setUserName(user);
        url.setPassword(password);
        // The handler holds its own reference to the promise, so an answer that arrives after the
        // wait below has given up still finds a live object. A promise takes one value: a second
        // call of the handler would throw.
        auto promise = std::make_shared<std::promise<AbstractECConnectionPtr>>();
        auto future = promise->get_future();
        m_factory->connectAsync(url, {}, impl::makeHandler<AbstractECConnectionPtr>(
            [promise](int, ErrorCode code, const AbstractECConnectionPtr& connection) {
                promise->set_value(code == ErrorCode::ok ? connection : AbstractECConnectionPtr()); }));
        // get() alone would block without limit if the handler were never called.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return {};
        return future.get();
    }

    // (command, sequence) of the server's log rows.
    std::vector<std::pair<QString, qint32>> logRows()
    {
        std::vector<std::pair<QString, qint32>> rows;
        for (const ApiTransactionData& row: query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")))
            rows.emplace_back(ApiCommand::toString(row.tran.command), row.tran.persistentInfo.sequence);
        return rows;
    }

    TestHost m_host;
    std::unique_ptr<Ec2DirectConnectionFactory> m_factory;
    AbstractECConnectionPtr m_connection;
    // Filled by the getUsers handler of the own-login test; null in the other tests.
    WmUserResourcePtr m_admin;
};

// The parameter is the name of a manager kind, so each kind runs as a test of its own with a fresh
// SetUp.
class RemoteKindTest: public RemoteManagersTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RemoteKindTest, everyOperationOfTheKind)
{
    // Both outlive the loop: the calls are counted again at the end, and the last request id is
    // carried from one case to the next.
    std::vector<ManagerCall> calls;
    int lastRequestId = 0;
    for (const ManagerCase& kase: managerCases(QString::fromStdString(GetParam())))
    {
        SCOPED_TRACE(kase.name.toStdString());
        const qint32 logBefore = lastSequence(logRows());
        // A fatal assertion inside the helper returns from the helper only; this wrapper ends the
        // test as well.
        ASSERT_NO_FATAL_FAILURE(callAndCheckAnswer(kase, *m_connection, &calls, &lastRequestId));
        // A case may state different log rows for this transport; without them its general list
        // applies. A list of just "*" skips the comparison, while an empty list is still compared
        // and so demands that nothing was logged.
        const QStringList logged = kase.loggedOverHttp.value_or(kase.logged);
        if (logged != QStringList{"*"})
        {
            EXPECT_EQ(text(logged), text(rowsAfter(logRows(), logBefore)));
        }
    }
    // Counted after the last case, so a second answer to an early call that came during later
    // cases is seen too.
    for (const ManagerCall& call: calls)
        EXPECT_LE(call.calls(), 1);
}

// The kind becomes part of the test's name, so kinds must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Managers, RemoteKindTest, ::testing::ValuesIn(managerKinds()),
    [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Saving the connection's own login with a new password: later requests log in with it.
TEST_F(RemoteManagersTest, savingTheOwnLoginWithAPasswordKeepsTheConnectionLoggedIn)
{
    ManagerCall read;
    m_connection->getUserManager()->getUsers(WmUuid(), impl::makeHandler<WmUserResourceList>(
        [&read, this](int, ErrorCode code, const WmUserResourceList& users) {
            for (const WmUserResourcePtr& user: users)
            {
                if (user->getName() == QLatin1String("admin"))
                    m_admin = user;
            }
            // Marked done only after the loop, so m_admin is already set when wait() returns.
            read.one()->done(0, code);
        }));
    ASSERT_TRUE(read.wait());
    ASSERT_TRUE(m_admin);

    const QString newPassword = QStringLiteral("admin-new-secret-9");
    m_admin->setPassword(newPassword);
    m_admin->generateHash();
    ManagerCall save;
    // Saves the very user that was read from the server, so this changes the existing login and
    // does not add one.
    m_connection->getUserManager()->save(m_admin, impl::makeHandler<WmUserResourceList>(
        [&save](int requestId, ErrorCode code, const WmUserResourceList&) { save.one()->done(requestId, code); }));
    ASSERT_TRUE(save.wait());
    ASSERT_EQ(ErrorCode::ok, save.code());
    EXPECT_EQ(newPassword, m_connection->authInfo());

    // The next request of any manager logs in with the new password.
    ManagerCall layouts;
    m_connection->getLayoutManager()->getLayouts(impl::makeHandler<WmLayoutResourceList>(
        [&layouts](int requestId, ErrorCode code, const WmLayoutResourceList&) { layouts.one()->done(requestId, code); }));
    ASSERT_TRUE(layouts.wait());
    EXPECT_EQ(ErrorCode::ok, layouts.code());
}

TEST_F(RemoteManagersTest, savingAnotherUserOrWithoutPasswordLeavesTheUrlAlone)
{
    // The record is given no id, yet the user must have one after the save.
    const auto other = WmUserResourcePtr::create();
    ApiUserData data;
    data.name = QStringLiteral("viewer");
    other->setRecord(data);
    other->setPassword(QStringLiteral("viewer-secret"));
    other->generateHash();
    ManagerCall save;
    m_connection->getUserManager()->save(other, impl::makeHandler<WmUserResourceList>(
        [&save](int requestId, ErrorCode code, const WmUserResourceList&) { save.one()->done(requestId, code); }));
    ASSERT_TRUE(save.wait());
    EXPECT_EQ(ErrorCode::ok, save.code());
    EXPECT_FALSE(other->getId().isNull());
    // The saved user has a password too, but another name, so the connection must keep the one it
    // logged in with.
    EXPECT_EQ(kAdminPassword, m_connection->authInfo());
}

TEST_F(RemoteManagersTest, aServerThatCannotBeReachedAnswersEachHandlerOnce)
{
    const AbstractECConnectionPtr connection = m_connection;
    // The connection was opened while the server ran, so the calls below fail at the request and
    // not at connecting.
    EXPECT_EQ(0, stopServer());
    ManagerCall file;
    ManagerCall list;
    connection->getStoredFileManager()->getStoredFile("notes/a.txt", impl::makeHandler<QByteArray>(
        [&file](int requestId, ErrorCode code, const QByteArray& data) {
            EXPECT_TRUE(data.isEmpty());
            file.one()->done(requestId, code); }));
    connection->getStoredFileManager()->listDirectory("notes", impl::makeHandler<QStringList>(
        [&list](int requestId, ErrorCode code, const QStringList& names) {
            EXPECT_TRUE(names.isEmpty());
            list.one()->done(requestId, code); }));
    ASSERT_TRUE(file.wait());
    ASSERT_TRUE(list.wait());
    EXPECT_NE(ErrorCode::ok, file.code());
    EXPECT_NE(ErrorCode::ok, list.code());
    // The process's own time needs no server.
    ManagerCall time;
    connection->getTimeManager()->getCurrentTimeImpl(impl::makeHandler<qint64>(
        [&time](int requestId, ErrorCode code, qint64 value) {
            EXPECT_GT(value, 0);
            time.one()->done(requestId, code); }));
    ASSERT_TRUE(time.wait());
    EXPECT_EQ(ErrorCode::ok, time.code());
}

// The README's example host program, run against a real server: it saves a camera, reads
// it back and is notified of a camera added over REST.
TEST_F(RemoteManagersTest, theExampleHostProgramSavesACamera)
{
    QProcess example;
    // setProcessEnvironment() replaces the whole environment, so the copy starts from the system's
    // own; otherwise the example would lose variables such as its search paths.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TRELLIS_PASSWORD"), kAdminPassword);
    example.setProcessEnvironment(environment);
    example.start(QStringLiteral(SAVE_CAMERA_EXAMPLE), {server().url().toString()});
    // Also false when the program could not be started.
    ASSERT_TRUE(example.waitForFinished(60000));
    EXPECT_EQ(0, example.exitCode()) << example.readAllStandardError().toStdString();
    const QByteArray output = example.readAllStandardOutput();
    EXPECT_TRUE(output.contains("saved with code 0")) << output.toStdString();
    EXPECT_TRUE(output.contains("ours found")) << output.toStdString();
    EXPECT_TRUE(output.contains("notified: camera \"Lobby\" added over REST")) << output.toStdString();
    // Asks the server itself, so the test does not rest on the example's own output alone.
    const auto cameras = query<ApiCameraDataList>(QStringLiteral("ec2/getCameras"));
    EXPECT_TRUE(std::any_of(cameras.begin(), cameras.end(),
        [](const ApiCameraData& camera) { return camera.name == QLatin1String("Entrance"); }));
}

} // namespace
} // namespace test
