// A server database in a temporary directory: the manager and its transaction log, opened
// as a server opens them. Tests reach the connection and the lock through the fixture.
#pragma once

#include "database/db_manager.h"
#include "database/transaction_log.h"
#include "database/wal_sync.h"
#include "support/test_gate.h"

#include "common/concurrency/wm_sync_time.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QReadWriteLock>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <unistd.h>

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
    // Tests of single record kinds and of the log start without the default rules and
    // their log rows that a new database has (the start-up tests see those).
    void SetUp() override { ASSERT_TRUE(openWithoutDefaultRules()); }
    void TearDown() override { close(); }

    bool open()
    {
        manager = std::make_unique<TestDbManager>();
        log = std::make_unique<ec2::WmTransactionLog>(manager.get());
        return manager->init(nullptr, QUrl::fromLocalFile(dir.path()));
    }

    bool openWithoutDefaultRules()
    {
        if (!open())
            return false;
        for (const char* table: {"vms_businessrule", "vms_businessrule_action_resources",
                 "vms_businessrule_event_resources", "transaction_log", "transaction_sequence"})
        {
            QSqlQuery query(manager->db());
            if (!query.exec(QStringLiteral("DELETE FROM ") + QLatin1String(table)))
                return false;
        }
        return reopen(); // the log state is read anew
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

    // The database and its log as they are now, copied to `to` with the checkpointer held so
    // that neither file changes meanwhile: what a power cut could leave of SQLite, whose
    // commits the commit journal holds beyond it.
    void copyDatabaseFiles(const QString& to)
    {
        const ec2::WmWalCheckpointer::Pause pause(&manager->checkpointer());
        QWriteLocker lock(&manager->lock());
        for (const char* suffix: {"", "-wal"})
        {
            QFile::remove(to + QLatin1String(suffix));
            ASSERT_TRUE(QFile::copy(dbFile() + QLatin1String(suffix), to + QLatin1String(suffix)));
        }
    }

    // The first flush of the commit journal (the commit point of changes) waits in *gate
    // until the test releases it, and every later one behind it; *flushes counts them.
    void holdFirstJournalFlush(Gate* gate, std::atomic<int>* flushes)
    {
        manager->journal().setSyncFunction(heldFlush(gate, flushes));
    }

    // The same for the flushes of SQLite's write-ahead log (the commits the journal does
    // not carry).
    void holdFirstLogFlush(Gate* gate, std::atomic<int>* flushes)
    {
        manager->walSync().setSyncFunction(heldFlush(gate, flushes));
    }

    static std::function<bool(int)> heldFlush(Gate* gate, std::atomic<int>* flushes)
    {
        return [gate, flushes](int fd)
            {
                if (flushes->fetch_add(1) == 0)
                    gate->pass();
                return ::fdatasync(fd) == 0;
            };
    }

    // A statement's single value, or an invalid variant.
    QVariant scalar(const QString& sql)
    {
        QSqlQuery query(manager->db());
        if (!query.exec(sql) || !query.next())
            return QVariant();
        return query.value(0);
    }

    // Rows of a table (or of "table WHERE ..."). For a bare table name the built-in
    // administrator's rows, which every database has, are not counted.
    int count(const QString& table)
    {
        static const QMap<QString, QString> builtIn{
            {QStringLiteral("vms_resource"), QStringLiteral("guid IS NOT %1")},
            {QStringLiteral("vms_resource_status"), QStringLiteral("guid IS NOT %1")},
            {QStringLiteral("auth_user"), QStringLiteral("id NOT IN (SELECT id FROM vms_resource WHERE guid = %1)")},
            {QStringLiteral("vms_userprofile"),
                QStringLiteral("user_id NOT IN (SELECT id FROM vms_resource WHERE guid = %1)")},
        };
        QString sql = QStringLiteral("SELECT count(*) FROM ") + table;
        if (builtIn.contains(table))
            sql += QStringLiteral(" WHERE ") + builtIn.value(table).arg(ec2::guidToSqlString(builtInAdminId()));
        return scalar(sql).toInt();
    }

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

    // A reader's list that takes no input.
    template<class List>
    List readAll()
    {
        QWriteLocker lock(&manager->lock());
        List list;
        EXPECT_EQ(manager->doQueryNoLock(nullptr, list), ec2::ErrorCode::ok);
        return list;
    }

    // The id of the resource type of that name without a vendor, its row added when missing.
    WmUuid resourceType(const QString& name)
    {
        const WmUuid id = WmUuid::fromArbitraryData(name.toUtf8() + "-");
        QSqlQuery query(manager->db());
        query.prepare(QStringLiteral("INSERT OR IGNORE INTO vms_resourcetype (name, guid) VALUES (?, ?)"));
        query.addBindValue(name);
        query.addBindValue(id.toRfc4122());
        EXPECT_TRUE(query.exec());
        return id;
    }

    // A new resource record of that type (see resourceType), named after it in lower case.
    template<class T>
    T resource(const QString& typeName, const WmUuid& parent = WmUuid())
    {
        T data;
        data.id = WmUuid::createUuid();
        data.parentId = parent;
        data.typeId = resourceType(typeName);
        data.name = typeName.toLower();
        return data;
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDbManager> manager;
    std::unique_ptr<ec2::WmTransactionLog> log;
};

// The same with the synchronised clock set by the test: every stamp reads syncNow.
class SyncClockDatabaseTest: public DatabaseTest
{
protected:
    void SetUp() override
    {
        WmSyncTime::setSource([this]() { return syncNow; });
        DatabaseTest::SetUp();
    }

    void TearDown() override
    {
        DatabaseTest::TearDown();
        WmSyncTime::setSource({});
    }

    qint64 syncNow = 1700000000000;
};

} // namespace test
