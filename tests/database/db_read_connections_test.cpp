// Queries on read connections of their own: a read beside an open write sees the last
// commit and does not wait for the writer; a dump taken while readers are open still
// holds every commit; readers go on after it.
#include "database_fixture.h"

#include <QtCore/QFile>

#include <chrono>
#include <future>

namespace test {
namespace {

using namespace ec2;

const WmUuid kServer = WmUuid::fromArbitraryData("read server");

ApiCameraData camera(int n)
{
    ApiCameraData data;
    data.id = WmUuid::fromArbitraryData(QByteArray("read camera ") + QByteArray::number(n));
    data.parentId = kServer;
    data.typeId = WmUuid::fromArbitraryData("camera type");
    data.name = QStringLiteral("cam %1").arg(n);
    return data;
}

class DbReadConnectionsTest: public DatabaseTest
{
protected:
    ErrorCode save(int n)
    {
        return write([n](WmDbManager& db) { return db.saveCamera(camera(n)); });
    }

    // The cameras a query task reads, from another thread; fails when it does not finish.
    std::vector<WmUuid> camerasReadElsewhere()
    {
        auto reading = std::async(std::launch::async,
            [this]()
            {
                ApiCameraDataList cameras;
                EXPECT_EQ(ErrorCode::ok, manager->doQuery(WmUuid(), cameras));
                std::vector<WmUuid> ids;
                for (const ApiCameraData& c: cameras)
                    ids.push_back(c.id);
                return ids;
            });
        EXPECT_EQ(std::future_status::ready, reading.wait_for(std::chrono::seconds(30)));
        return reading.get();
    }
};

TEST_F(DbReadConnectionsTest, aReadBesideAnOpenWriteSeesTheLastCommitWithoutWaiting)
{
    ASSERT_EQ(ErrorCode::ok, save(1));
    {
        WmDbHelper::WmDbTransactionLocker writing(manager->getTransaction());
        ASSERT_TRUE(writing.isActive());
        ASSERT_EQ(ErrorCode::ok, manager->saveCamera(camera(2)));
        EXPECT_EQ(camerasReadElsewhere(), std::vector<WmUuid>{camera(1).id});
        ASSERT_TRUE(writing.commit());
    }
    std::vector<WmUuid> expected{camera(1).id, camera(2).id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(camerasReadElsewhere(), expected);
    EXPECT_GE(manager->readConnections().connectionCount(), 1);
}

TEST_F(DbReadConnectionsTest, aDumpWithReadersOpenHoldsEveryCommitAndReadersGoOnAfterIt)
{
    camerasReadElsewhere(); // a read connection is open from here on
    ASSERT_EQ(ErrorCode::ok, save(1));

    ApiDatabaseDumpData dump;
    ASSERT_EQ(ErrorCode::ok, manager->doQuery(nullptr, dump));
    const QString copy = dir.filePath(QStringLiteral("copy.sqlite"));
    {
        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(dump.data);
    }
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("dump_copy"));
        other.setDatabaseName(copy);
        ASSERT_TRUE(other.open());
        QSqlQuery query(other);
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT count(*) FROM vms_resource WHERE guid = ")
            + guidToSqlString(camera(1).id)) && query.next());
        EXPECT_EQ(1, query.value(0).toInt());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("dump_copy"));

    ASSERT_EQ(ErrorCode::ok, save(2));
    EXPECT_EQ(camerasReadElsewhere().size(), 2u);
}

} // namespace
} // namespace test
