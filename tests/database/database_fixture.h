// A server database in a temporary directory: the manager and its transaction log, opened
// as a server opens them. Tests reach the connection and the lock through the fixture.
#pragma once

#include "database/db_manager.h"
#include "transaction/transaction_log.h"

#include <gtest/gtest.h>

#include <QtCore/QReadWriteLock>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <memory>

namespace test {

// Gives tests the manager's connection and lock, as the query processor's code has them.
class TestDbManager: public ec2::WmDbManager
{
public:
    QSqlDatabase& db() { return m_sdb; }
    QReadWriteLock& lock() { return m_dbLock; }
    using WmDbManager::tuneDBAfterOpen;
};

class DatabaseTest: public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(open()); }
    void TearDown() override { close(); }

    bool open()
    {
        manager = std::make_unique<TestDbManager>();
        log = std::make_unique<ec2::WmTransactionLog>(manager.get());
        return manager->init(nullptr, QUrl::fromLocalFile(dir.path()));
    }

    void close()
    {
        log.reset();
        manager.reset();
    }

    bool reopen()
    {
        close();
        return open();
    }

    QString dbFile() const { return dir.filePath(QStringLiteral("ecs.sqlite")); }

    // A statement's single value, or an invalid variant.
    QVariant scalar(const QString& sql)
    {
        QSqlQuery query(manager->db());
        if (!query.exec(sql) || !query.next())
            return QVariant();
        return query.value(0);
    }

    int count(const QString& table) { return scalar(QStringLiteral("SELECT count(*) FROM ") + table).toInt(); }

    // Every database has the built-in administrator; tests of other rows leave it out.
    static WmUuid builtInAdminId() { return WmUuid::fromString(QStringLiteral("99cbc715-539b-4bfe-856f-799b45b69b1e")); }
    template<class List>
    static List withoutBuiltInAdmin(List list)
    {
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& item) { return item.id == builtInAdminId(); }),
            list.end());
        return list;
    }

    // Runs `change` in one database transaction of the manager and commits it when it succeeded.
    template<class Change>
    ec2::ErrorCode write(Change&& change)
    {
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        const ec2::ErrorCode result = change(*manager);
        if (result != ec2::ErrorCode::ok)
            return result;
        return locker.commit() ? ec2::ErrorCode::ok : ec2::ErrorCode::dbError;
    }

    // A reader's list under the database lock, as a query task runs it.
    template<class List>
    List read(const WmUuid& id = WmUuid())
    {
        QWriteLocker lock(&manager->lock());
        List list;
        EXPECT_EQ(manager->doQueryNoLock(id, list), ec2::ErrorCode::ok);
        return list;
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDbManager> manager;
    std::unique_ptr<ec2::WmTransactionLog> log;
};

} // namespace test
