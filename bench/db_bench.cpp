// Local saveCamera changes against the bare SQLite floor, both on a file database with the
// default durability (write-ahead log, default synchronous level) in a temporary directory.
// Ours: each change in its own database transaction: stamp, encode, log test, base row,
// camera row, log row, commit. Floor: one prepared single-row INSERT per BEGIN/COMMIT.
// Compare the items_per_second of the two (wall-clock: the commit waits on the disk).
#include "database/db_manager.h"
#include "transaction/transaction.h"
#include "transaction/transaction_log.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/api/api_camera_data.h"

#include <benchmark/benchmark.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

using namespace ec2;

namespace {

ApiCameraData makeCamera(int n, const WmUuid& server)
{
    ApiCameraData camera;
    camera.id = WmUuid::createUuid();
    camera.parentId = server;
    camera.typeId = WmUuid::fromArbitraryData("Camera-");
    camera.name = QStringLiteral("Camera %1").arg(n);
    camera.url = QStringLiteral("rtsp://127.0.0.1/stream%1").arg(n);
    camera.vendor = QStringLiteral("Vendor");
    camera.mac = QStringLiteral("00-11-22-33-44-%1").arg(n % 100, 2, 10, QLatin1Char('0'));
    camera.model = QStringLiteral("Model X");
    camera.physicalId = camera.mac;
    return camera;
}

void BM_SaveCameraTransaction(benchmark::State& state)
{
    QTemporaryDir dir;
    WmDbManager manager;
    WmTransactionLog log(&manager);
    WmUbjsonTransactionSerializer serializer;
    if (!manager.init(nullptr, QUrl::fromLocalFile(dir.path())))
    {
        state.SkipWithError("database did not open");
        return;
    }
    const WmUuid server = WmUuid::createUuid();
    int n = 0;
    for (auto _: state)
    {
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, makeCamera(++n, server));
        WmDbHelper::WmDbTransactionLocker locker(manager.getTransaction());
        log.fillPersistentInfo(tran);
        const QByteArray bytes = serializer.serializedTransaction(tran);
        const WmUuid hash = log.transactionHash(tran.params);
        if (log.contains(tran, hash) != WmTransactionLog::notContained
            || manager.executeTransactionInternal(tran) != ErrorCode::ok
            || log.saveToDB(tran, hash, bytes) != ErrorCode::ok
            || !locker.commit())
        {
            state.SkipWithError("change failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SqliteFloor(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString connection = QStringLiteral("bench_floor");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(dir.filePath(QStringLiteral("floor.sqlite")));
        db.open();
        QSqlQuery setup(db);
        setup.exec(QStringLiteral("PRAGMA journal_mode = WAL"));
        setup.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
        setup.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, guid BLOB(16), name TEXT)"));

        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO t (guid, name) VALUES (?, ?)"));
        int n = 0;
        for (auto _: state)
        {
            db.transaction();
            insert.bindValue(0, WmUuid::createUuid().toRfc4122());
            insert.bindValue(1, QStringLiteral("row %1").arg(++n));
            if (!insert.exec() || !db.commit())
            {
                state.SkipWithError("insert failed");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations());
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
}

} // namespace

BENCHMARK(BM_SaveCameraTransaction)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SqliteFloor)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
