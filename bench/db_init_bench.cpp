// Start-up of an existing database with 10,000 cameras and 50,000 log rows (each camera
// logged with its attributes, its status and two parameters), and the rebuild of the whole
// log of a database of the same size that has no log rows. Both on a file database in a
// temporary directory; wall-clock milliseconds per run. Target: start-up under 1 s.
#include "database/db_manager.h"
#include "transaction/transaction.h"
#include "database/transaction_log.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/api/api_camera_data.h"
#include "common/identity/wm_common_module.h"

#include <benchmark/benchmark.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtSql/QSqlQuery>

#include <memory>

using namespace ec2;

namespace {

constexpr int kCameras = 10000;

// The resync is a member the start-up calls; the benchmark reaches it the same way a test does.
class BenchDbManager: public WmDbManager
{
public:
    QSqlDatabase& db() { return m_sdb; }
};

template<class T>
bool logChange(WmTransactionLog& log, ApiCommand::Value command, const T& params)
{
    WmTransaction<T> tran(command, params);
    log.fillPersistentInfo(tran);
    return log.saveToDB(tran, log.transactionHash(tran.params), WmUbjson::serialized(tran)) == ErrorCode::ok;
}

// A database directory with kCameras cameras of this server; with `logged`, each camera's
// five changes are in the log.
bool buildDatabase(const QString& path, bool logged)
{
    BenchDbManager manager;
    WmTransactionLog log(&manager);
    if (!manager.init(nullptr, QUrl::fromLocalFile(path)))
        return false;
    const WmUuid server = WmCommonModule::instance()->moduleGUID();
    WmDbHelper::WmDbTransactionLocker locker(manager.getTransaction());
    for (int n = 0; n < kCameras; ++n)
    {
        ApiCameraData camera;
        camera.id = WmUuid::createUuid();
        camera.parentId = server;
        camera.typeId = WmUuid::fromArbitraryData("Camera-");
        camera.name = QStringLiteral("Camera %1").arg(n);
        camera.url = QStringLiteral("rtsp://127.0.0.1/stream%1").arg(n);
        camera.mac = QStringLiteral("00-11-22-%1").arg(n);
        camera.physicalId = camera.mac;
        ApiCameraAttributesData attributes;
        attributes.cameraID = camera.id;
        attributes.cameraName = camera.name;
        ApiResourceStatusData status;
        status.id = camera.id;
        status.status = Wm::ResourceStatus::offline;
        ApiResourceParamWithRefData fps;
        fps.resourceId = camera.id;
        fps.name = QStringLiteral("MaxFPS");
        fps.value = QStringLiteral("30");
        ApiResourceParamWithRefData firmware = fps;
        firmware.name = QStringLiteral("firmware");
        firmware.value = QStringLiteral("1.0");
        if (manager.saveCamera(camera) != ErrorCode::ok || manager.saveCameraUserAttributes(attributes) != ErrorCode::ok
            || manager.setResourceStatus(status) != ErrorCode::ok || manager.insertAddParam(fps) != ErrorCode::ok
            || manager.insertAddParam(firmware) != ErrorCode::ok)
        {
            return false;
        }
        if (logged
            && !(logChange(log, ApiCommand::saveCamera, camera)
                && logChange(log, ApiCommand::saveCameraUserAttributes, attributes)
                && logChange(log, ApiCommand::setResourceStatus, status)
                && logChange(log, ApiCommand::setResourceParam, fps)
                && logChange(log, ApiCommand::setResourceParam, firmware)))
        {
            return false;
        }
    }
    if (!logged)
    {
        QSqlQuery query(manager.db());
        if (!query.exec(QStringLiteral("DELETE FROM transaction_log")))
            return false;
    }
    return locker.commit();
}

void BM_StartExistingDatabase(benchmark::State& state)
{
    QTemporaryDir dir;
    if (!buildDatabase(dir.path(), true))
    {
        state.SkipWithError("database not built");
        return;
    }
    for (auto _: state)
    {
        BenchDbManager manager;
        WmTransactionLog log(&manager);
        if (!manager.init(nullptr, QUrl::fromLocalFile(dir.path())))
        {
            state.SkipWithError("start failed");
            return;
        }
        QSqlQuery rows(manager.db());
        rows.exec(QStringLiteral("SELECT count(*) FROM transaction_log"));
        rows.next();
        state.counters["log_rows"] = rows.value(0).toDouble();
    }
}
BENCHMARK(BM_StartExistingDatabase)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ResyncLoglessDatabase(benchmark::State& state)
{
    QTemporaryDir dir;
    if (!buildDatabase(dir.path(), false))
    {
        state.SkipWithError("database not built");
        return;
    }
    BenchDbManager manager;
    WmTransactionLog log(&manager);
    WmUbjsonTransactionSerializer serializer;
    if (!manager.init(nullptr, QUrl::fromLocalFile(dir.path())))
    {
        state.SkipWithError("start failed");
        return;
    }
    for (auto _: state)
    {
        // Rolled back after each run, so every run rebuilds the same log.
        WmDbHelper::WmDbTransactionLocker locker(manager.getTransaction());
        if (!manager.resyncTransactionLog())
        {
            state.SkipWithError("resync failed");
            return;
        }
        QSqlQuery rows(manager.db());
        rows.exec(QStringLiteral("SELECT count(*) FROM transaction_log"));
        rows.next();
        state.counters["log_rows"] = rows.value(0).toDouble();
    }
}
BENCHMARK(BM_ResyncLoglessDatabase)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
