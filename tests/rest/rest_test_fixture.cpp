/*
 * Builds the REST server the tests talk to and takes it down again: users and fakes first, then
 * the handler table, and the listener last, so no request meets a half-filled table.
 */
#include "rest_test_fixture.h"

namespace test {

void RestServerFixture::SetUp()
{
    WmCommonModule::instance()->setModuleGUID(moduleId);
    threadPool = std::make_unique<ec2::Ec2ThreadPool>();
    ASSERT_TRUE(backupDir.isValid());
    createServer(serverSettings());
    enableAuth();
    // client() logs in with the name plus " password", so both passwords must keep that form.
    users->addUser(QStringLiteral("admin"), QStringLiteral("admin password"), /*isAdmin*/ true);
    users->addUser(QStringLiteral("user"), QStringLiteral("user password"), /*isAdmin*/ false);
    adminId = userId(QStringLiteral("admin"));
    plainUserId = userId(QStringLiteral("user"));

    connection = std::make_shared<FakeConnection>(&queryProcessor);
    Context context;
    context.queryProcessor = &queryProcessor;
    context.connection = connection;
    context.factory = &factory;
    context.primaryTimeServerChanged =
        [this](const ec2::WmTransaction<ec2::ApiIdData>& transaction)
        {
            // actions() takes the same mutex to copy the list.
            std::lock_guard<std::mutex> lock(actionMutex);
            primaryTimeServerActions.push_back(transaction.params.id);
        };
    context.backupDirectory = backupDir.path() + QStringLiteral("/backups");
    // Runs before registration, so a derived fixture can still replace the defaults above.
    configure(&context);
    ec2::registerRestHandlers(&pool, context);
    startServer();
}

void RestServerFixture::TearDown()
{
    clients.clear();
    HttpServerFixture::TearDown();
    // Released only after the base class's teardown, as it was created before the server.
    threadPool.reset();
}

} // namespace test
