// Database figures, each against its bare SQLite floor, on file databases with the default
// durability (write-ahead log, default synchronous level) in temporary directories.
//
// Local saveCamera changes. Ours: each change in its own database transaction: stamp,
// encode, log test, base row, camera row, log row, commit. Floor: one prepared single-row
// INSERT per BEGIN/COMMIT. Compare the items_per_second of the two (wall-clock: the commit
// waits on the disk).
//
// getFullInfo on 10,000 cameras (with attributes, a schedule task, two parameters, a status
// and a history entry each), 100 servers (with attributes and a storage), 1,000 users and
// 1,000 layouts of four items. Ours: the whole read under the lock, into the record. Floor:
// the plain SELECTs of the same rows and columns on the same connection, every value of
// every row fetched and nothing built. Compare the two times per iteration.
#include "support/bench_database.h"

#include "database/db_manager.h"
#include "transaction/transaction.h"
#include "database/transaction_log.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/api/api_camera_data.h"
#include "common/api/api_full_info_data.h"

#include <benchmark/benchmark.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <memory>

using namespace ec2;

namespace {

// The database, manager, log and serializer are made before the timed loop, so opening the file
// and creating its tables are not part of the figure. Each iteration then takes one new camera
// through the whole path, and a failure at any step ends the run with an error instead of a time.
void BM_SaveCameraTransaction(benchmark::State& state)
{
    bench::BenchDatabase database;
    if (!database.isOpen())
    {
        state.SkipWithError("database did not open");
        return;
    }
    WmDbManager& manager = database.manager();
    WmTransactionLog& log = database.log();
    WmUbjsonTransactionSerializer& serializer = database.serializer();
    int n = 0;
    for (auto _: state)
    {
        // The number is raised before use, so the first camera is 1 and no number repeats within a
        // run. Making the camera is inside the loop and counts towards the time.
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, bench::makeCamera(++n, database.serverId()));
        // The locker lives for one iteration only, which is what gives each change its own
        // database transaction.
        WmDbHelper::WmDbTransactionLocker locker(manager.getTransaction());
        // The stamp must be filled in before the next step serializes the transaction, since those
        // bytes are what saveToDB() is handed for the log.
        log.fillPersistentInfo(tran);
        const QByteArray bytes = serializer.serializedTransaction(tran);
        const WmUuid hash = log.transactionHash(tran.params);
        // The tests run left to right and stop at the first failure: a change already in the log
        // is not applied, one that cannot be applied is not logged, and commit() is reached only
        // when both the camera and its log row were written.
        if (log.contains(tran, hash) != WmTransactionLog::notContained
            || manager.executeTransactionInternal(tran) != ErrorCode::ok
            || log.saveToDB(tran, hash, bytes) != ErrorCode::ok
            || !locker.commit())
        {
            state.SkipWithError("change failed");
            return;
        }
    }
    // One iteration is one change, so the iteration count is also the item count from which the
    // library works out items_per_second.
    state.SetItemsProcessed(state.iterations());
}

void BM_SqliteFloor(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString connection = QStringLiteral("bench_floor");
    {
        // The inner block makes the queries and this handle go out of scope before
        // removeDatabase() is called below. Qt requires that: removing a connection still in use
        // gives a warning and leaves the queries on it broken.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(dir.filePath(QStringLiteral("floor.sqlite")));
        db.open();
        QSqlQuery setup(db);
        setup.exec(QStringLiteral("PRAGMA journal_mode = WAL"));
        setup.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
        setup.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, guid BLOB(16), name TEXT)"));

        QSqlQuery insert(db);
        // Prepared once outside the loop, so an iteration pays for binding, inserting and
        // committing but not for parsing the SQL again.
        insert.prepare(QStringLiteral("INSERT INTO t (guid, name) VALUES (?, ?)"));
        int n = 0;
        for (auto _: state)
        {
            db.transaction();
            // Creating the id and formatting the name are timed too. toRfc4122() gives the id as
            // 16 raw bytes, the size the guid column declares.
            insert.bindValue(0, WmUuid::createUuid().toRfc4122());
            insert.bindValue(1, QStringLiteral("row %1").arg(++n));
            if (!insert.exec() || !db.commit())
            {
                state.SkipWithError("insert failed");
                // Leaves the loop with break, not return, so that the connection is still closed
                // and removed after a failure.
                break;
            }
        }
        state.SetItemsProcessed(state.iterations());
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
}

// The configuration of the full-information figures, made once for both of them and kept
// to the end of the program: its manager and log are the process-wide instances from then
// on, so these figures run after every benchmark that opens a database of its own.
class FullInfoDatabase: public WmDbManager
{
public:
    // The first caller builds and fills the database, outside its own timed loop, and the second
    // gets the same one. A null result is kept as well: after a failed build it is not tried
    // again, and both benchmarks must check for null and skip.
    static FullInfoDatabase* instance()
    {
        static std::unique_ptr<FullInfoDatabase> database = create();
        return database.get();
    }

    // Opens the inherited connection to the floor benchmark, so that its plain SELECTs read the
    // same data through the same connection as doQuery().
    QSqlDatabase& db() { return m_sdb; }

private:
    static std::unique_ptr<FullInfoDatabase> create()
    {
        auto database = std::make_unique<FullInfoDatabase>();
        database->m_log = std::make_unique<WmTransactionLog>(database.get());
        // The directory is checked first, then the database is opened in it, then filled. If any
        // of these fails, the half-built object is destroyed on return and the caller sees null.
        if (!database->m_dir.isValid() || !database->init(nullptr, QUrl::fromLocalFile(database->m_dir.path()))
            || !database->fill())
        {
            return nullptr;
        }
        return database;
    }

    // Writes the whole configuration in one transaction, so there is a single commit for all the
    // rows rather than one for each object. The counts here decide what both figures measure.
    bool fill()
    {
        WmDbTransactionLocker locker(getTransaction());
        ErrorCode result = ErrorCode::ok;
        // Remembers a failure without stopping the fill. A later success never sets the result
        // back to ok, so one bad save anywhere is enough to prevent the commit at the end.
        const auto check = [&result](ErrorCode code) { if (code != ErrorCode::ok) result = code; };
        std::vector<WmUuid> users;
        for (int u = 0; u < 1000; ++u)
        {
            ApiUserData user;
            user.id = WmUuid::createUuid();
            user.name = QStringLiteral("user %1").arg(u);
            user.hash = "md5$salt$0123456789abcdef0123456789abcdef";
            user.digest = "0123456789abcdef0123456789abcdef";
            check(saveUser(user));
            users.push_back(user.id);
        }
        for (int l = 0; l < 1000; ++l)
        {
            ApiLayoutData layout;
            layout.id = WmUuid::createUuid();
            // Layout l belongs to user l, so there must be at least as many users as layouts;
            // raising only the layout count would index past the end of the vector.
            layout.parentId = users[l];
            layout.name = QStringLiteral("layout %1").arg(l);
            for (int i = 0; i < 4; ++i)
            {
                ApiLayoutItemData item;
                item.id = WmUuid::createUuid();
                item.resourceId = WmUuid::createUuid();
                // The four items of a layout get right and bottom edges of 1, 2, 3 and 4.
                item.right = item.bottom = i + 1;
                layout.items.push_back(item);
            }
            check(saveLayout(layout));
        }
        // Counts cameras across all servers and is not reset for each one: camera 5 of server 2
        // gets 2 * 100 + 5 = 205, and the last gets 9999.
        int n = 0;
        for (int s = 0; s < 100; ++s)
        {
            ApiStreamHubData server;
            server.id = WmUuid::createUuid();
            server.name = QStringLiteral("server %1").arg(s);
            server.apiUrl = QStringLiteral("http://127.0.0.1:%1").arg(7001 + s);
            check(saveStreamHub(server));
            ApiStreamHubUserAttributesData serverAttributes;
            serverAttributes.serverID = server.id;
            serverAttributes.maxCameras = 128;
            check(insertOrReplaceStreamHubUserAttributes(serverAttributes));
            ApiStorageData storage;
            storage.id = WmUuid::createUuid();
            storage.parentId = server.id;
            storage.name = QStringLiteral("/storage");
            check(saveStorage(storage));
            for (int c = 0; c < 100; ++c, ++n)
            {
                const ApiCameraData camera = bench::makeCamera(n, server.id);
                check(saveCamera(camera));
                ApiCameraAttributesData attributes;
                attributes.cameraID = camera.id;
                attributes.cameraName = camera.name;
                // One task with default values is enough to give each camera a schedule row to
                // read.
                attributes.scheduleTasks.resize(1);
                check(saveCameraUserAttributes(attributes));
                // Two parameters for each of the 10,000 cameras make 20,000 parameter rows.
                for (const char* name: {"firmware", "credentials"})
                {
                    ApiResourceParamWithRefData param;
                    param.resourceId = camera.id;
                    param.name = QLatin1String(name);
                    param.value = QStringLiteral("value %1").arg(n);
                    check(insertAddParam(param));
                }
                ApiResourceStatusData status;
                status.id = camera.id;
                check(setResourceStatus(status));
                ApiCameraServerItemData history;
                // The key is the physical id with the camera's number appended, so it differs from
                // the camera's own physicalId.
                history.cameraUniqueId = camera.physicalId + QString::number(n);
                history.serverGuid = server.id;
                history.timestamp = n;
                check(addCameraHistory(history));
            }
        }
        // commit() is called only if no save failed; otherwise the transaction ends uncommitted
        // and create() returns null.
        return result == ErrorCode::ok && locker.commit();
    }

    QTemporaryDir m_dir;
    // Holds a pointer to this manager. Derived members are destroyed before the base class, so the
    // log is gone before the manager it refers to.
    std::unique_ptr<WmTransactionLog> m_log;
};

void BM_GetFullInfo(benchmark::State& state)
{
    FullInfoDatabase* database = FullInfoDatabase::instance();
    if (!database)
    {
        state.SkipWithError("database did not open");
        return;
    }
    for (auto _: state)
    {
        // A new record for each iteration, so building it and freeing it are both part of the
        // time.
        ApiFullInfoData info;
        // The expected 10000 is the 100 servers times 100 cameras written by fill() and must
        // change with them. It keeps an incomplete read from passing as a fast one.
        if (database->doQuery(nullptr, info) != ErrorCode::ok || info.cameras.size() != 10000)
        {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(info);
    }
}

// The rows and columns that getFullInfo reads from the tables (resource types come from
// its cache after the first call).
const char* const kFullInfoFloor[] = {
    "SELECT r.guid, r.xtype_guid, r.parent_guid, r.name, r.url, s.api_url, s.auth_key, s.version, s.net_addr_list, "
    "s.system_info, s.flags, s.system_name FROM vms_resource r JOIN vms_server s on s.resource_ptr_id = r.id "
    "ORDER BY r.guid",
    "SELECT server_guid, server_name, max_cameras, redundancy FROM vms_server_user_attributes ORDER BY server_guid",
    "SELECT r.guid, r.xtype_guid, r.parent_guid, r.url, c.vendor, c.manually_added, c.group_id, c.mac, c.model, "
    "c.status_flags, c.physical_id, r.name, c.group_name FROM vms_resource r "
    "JOIN vms_camera c on c.resource_ptr_id = r.id ORDER BY r.guid",
    "SELECT camera_guid, camera_name, group_name, audio_enabled, control_enabled, region, schedule_enabled, "
    "motion_type, secondary_quality, dewarping_params, min_archive_days, max_archive_days, prefered_server_id, "
    "failover_priority FROM vms_camera_user_attributes ORDER BY camera_guid",
    "SELECT r.camera_guid, st.start_time, st.end_time, st.do_record_audio, st.record_type, st.day_of_week, "
    "st.before_threshold, st.after_threshold, st.stream_quality, st.fps FROM vms_scheduletask st "
    "JOIN vms_camera_user_attributes r on r.id = st.camera_attrs_id ORDER BY r.camera_guid, st.id",
    "SELECT r.guid, r.xtype_guid, r.parent_guid, r.name, r.url, u.is_superuser, u.email, p.digest, "
    "p.crypt_sha512_hash, p.realm, u.password, p.rights, p.is_ldap, p.is_enabled FROM vms_resource r "
    "JOIN auth_user u on u.id = r.id JOIN vms_userprofile p on p.user_id = u.id ORDER BY r.guid",
    "SELECT r.guid, r.xtype_guid, r.parent_guid, r.name, r.url, l.user_can_edit, l.cell_spacing_height, l.locked, "
    "l.cell_aspect_ratio, l.background_width, l.background_image_filename, l.background_height, "
    "l.cell_spacing_width, l.background_opacity FROM vms_layout l JOIN vms_resource r on r.id = l.resource_ptr_id "
    "ORDER BY r.guid",
    "SELECT r.guid, li.uuid, li.resource_guid, li.\"left\", li.\"top\", li.\"right\", li.\"bottom\", li.rotation, "
    "li.flags, li.zoom_left, li.zoom_top, li.zoom_right, li.zoom_bottom, li.zoom_target_uuid, li.contrast_params, "
    "li.dewarping_params, li.display_info FROM vms_layoutitem li JOIN vms_resource r on r.id = li.layout_id "
    "ORDER BY r.guid, li.id",
    "SELECT r.guid, r.xtype_guid, r.parent_guid, r.name, r.url, l.autorun FROM vms_videowall l "
    "JOIN vms_resource r on r.id = l.resource_ptr_id ORDER BY r.guid",
    "SELECT guid, pc_guid, layout_guid, videowall_guid, name, snap_left, snap_top, snap_right, snap_bottom "
    "FROM vms_videowall_item ORDER BY videowall_guid",
    "SELECT guid, event_type, event_condition, event_state, action_type, action_params, aggregation_period, "
    "disabled, comments, schedule, system FROM vms_businessrule ORDER BY guid",
    "SELECT server_guid, timestamp, physical_id FROM vms_cameraserveritem ORDER BY physical_id, timestamp",
    "SELECT server_id, url, ignore FROM vms_mserver_discovery",
    "SELECT resource_guid, value, name FROM vms_kvpair ORDER BY resource_guid",
    "SELECT r.guid, r.xtype_guid, r.parent_guid, r.name, r.url, s.space_limit, s.used_for_writing, s.storage_type "
    "FROM vms_resource r JOIN vms_storage s on s.resource_ptr_id = r.id ORDER BY r.guid",
    "SELECT guid, status FROM vms_resource_status ORDER BY guid",
};

// Runs every statement of the list once per iteration, so one iteration corresponds to one full
// read in BM_GetFullInfo.
void BM_GetFullInfoFloor(benchmark::State& state)
{
    FullInfoDatabase* database = FullInfoDatabase::instance();
    if (!database)
    {
        state.SkipWithError("database did not open");
        return;
    }
    for (auto _: state)
    {
        qint64 values = 0;
        for (const char* sql: kFullInfoFloor)
        {
            // The query is made anew for each statement, so compiling the SQL is included in the
            // floor's time.
            QSqlQuery query(database->db());
            // Has to be set before exec(). It lets Qt drop each row after it is read instead of
            // caching the result, which would add memory and time to the floor.
            query.setForwardOnly(true);
            if (!query.exec(QLatin1String(sql)))
            {
                state.SkipWithError("select failed");
                return;
            }
            const int columns = query.record().count();
            while (query.next())
            {
                // Each value is fetched as a QVariant and handed to DoNotOptimize, so the compiler
                // cannot drop the read as unused.
                for (int i = 0; i < columns; ++i)
                    benchmark::DoNotOptimize(query.value(i));
                // Adds up the values fetched: 100 rows of the first statement's 12 columns would
                // add 1,200.
                values += columns;
            }
        }
        benchmark::DoNotOptimize(values);
    }
}

} // namespace

BENCHMARK(BM_SaveCameraTransaction)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SqliteFloor)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
// Benchmarks run in the order of registration by default, so the two that share the long-lived
// database must stay below the ones above.
BENCHMARK(BM_GetFullInfo)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GetFullInfoFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
