// Creation scripts and migrations: a new database is built from the first-generation
// scripts and brought forward by the same migration stages and numbered updates as an old
// one; the work SQL cannot do (ids made from hashes, rewriting logged transactions, the
// default rules) runs in the hooks around the update scripts.
#include "db_manager.h"

#include "db_query.h"

#include "transaction_log.h"

#include "common/api/api_camera_data.h"
#include "common/api/api_resource_data.h"
#include "common/resource/wm_business_event_rule.h"
#include "common/log/wm_log.h"
#include "common/encoding/wm_ubjson_serialization.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFileInfo>
#include <QtCore/QtEndian>
#include <QtSql/QSqlQuery>

#include <functional>
#include <vector>

namespace ec2 {
namespace {

// Paths that start with ":/" are Qt resources, read from the program itself and not from the disk.
// createDatabase fixes the order in which the scripts run; the numbers in their names do not, as
// 00 runs after 01.
const QLatin1String kCreateScript(":/01_createdb.sql");
const QLatin1String kVendorsScript(":/02_insert_all_vendors.sql");
const QLatin1String kStage0Script(":/00_update_2.2_stage0.sql");
const QLatin1String kMigrationScript(":/02_migration_from_2_2.sql");
const QLatin1String kStage1Script(":/03_update_2.2_stage1.sql");
const QLatin1String kStage2Script(":/04_update_2.2_stage2.sql");
const QLatin1String kUpdatesFolder(":/updates");
const QLatin1String kDefaultStoredFiles(":/vms_storedfiles/");
const char* const kLogDecodeWarning = "Can' deserialize transaction from transaction log";
// In misc_data from the update that asks for the work until the transaction that did it.
const QByteArray kSettleEarlierRulesKey("pending:48_settle_what_earlier_rules_stored.sql");

// (old value, new value) pairs of the 2.2 migration, ended by a negative old value.
struct RemapData
{
    // A negative value here ends the table, so no negative value can be remapped.
    int oldValue;
    int newValue;
};
// Each event type maps to itself, so this pass leaves the event types as they are.
const RemapData EventRemapData[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {-1, -1}};
// The new numbers are the old ones in another order, so a value does not show whether it was
// already converted. The table must be applied once per rule: 8 becomes 2, and a second pass would
// turn that 2 into 3.
const RemapData ActionRemapData[] = {
    {1, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 2}, {9, 10}, {10, 11}, {11, 9}, {-1, -1}};

int remapValue(int value, const RemapData* table)
{
    // The scan stops at the negative end mark, so a table without one would be read past its end.
    for (const RemapData* pair = table; pair->oldValue >= 0; ++pair)
    {
        if (pair->oldValue == value)
            return pair->newValue;
    }
    // A value the table does not list is kept: action type 12 stays 12.
    return value;
}

WmUuid md5Id(const QByteArray& data)
{
    // An MD5 digest has 16 bytes, exactly the size of a binary uuid. The same bytes give the same
    // id on every server, so servers agree on such ids without exchanging them.
    return WmUuid::fromRfc4122(QCryptographicHash::hash(data, QCryptographicHash::Md5));
}

// Despite its name, the prefix goes after the number: key 5 is hashed as the bytes 00 00 00 05
// followed by the prefix. The fixed big-endian order keeps the id independent of the machine's
// byte order.
WmUuid intId(int key, const QByteArray& prefix)
{
    char bytes[4];
    qToBigEndian<qint32>(key, bytes);
    return md5Id(QByteArray(bytes, 4) + prefix);
}

} // namespace

// One logged transaction: its object hash, its bytes and its envelope.
struct WmDbManager::LogRow
{
    // The value of tran_guid, by which deleteLogRows and the rewriting of history items find the
    // row again.
    QByteArray hash;
    // The whole serialized transaction. A visitor that needs the parameters decodes them from
    // here, since the envelope holds only the common part.
    QByteArray data;
    WmAbstractTransaction envelope;
};

// --- the hooks around the numbered updates -------------------------------------------------

// One row per update that needs more than its script. The flags are set after the script
// when the database existed before this start (a new one has nothing to log again).
struct WmDbManager::UpdateHook
{
    // The bare file name, without the folder, because findUpdateHook strips the path before it
    // compares.
    const char* script;
    // Runs before the script and so sees the tables as they were; a null pointer means nothing to
    // do.
    bool (WmDbManager::*before)();
    // Runs after the script, on the tables it has changed. If it returns false, the flags below
    // are not set.
    bool (WmDbManager::*after)();
    // Points to a bool member of the manager, not to a value, so the static table can serve
    // whichever object runs the update.
    bool WmDbManager::*flag;
    bool WmDbManager::*secondFlag;
};

const WmDbManager::UpdateHook* WmDbManager::findUpdateHook(const QString& updateName)
{
    // The names must match the script files exactly. A script that is renamed without its row here
    // loses its hook without any error, because a name that is not found counts as an update with
    // no extra work.
    static const UpdateHook hooks[] = {
        {"07_videowall.sql", nullptr, &WmDbManager::updateVideowallTypeGuid, nullptr, nullptr},
        {"17_add_isd_cam.sql", nullptr, &WmDbManager::updateNewResourceTypeGuids, nullptr, nullptr},
        {"20_adding_camera_user_attributes.sql", nullptr, nullptr, &WmDbManager::m_needResyncLog, nullptr},
        {"21_new_qm_cam.sql", nullptr, &WmDbManager::updateNewResourceTypeGuids, nullptr, nullptr},
        {"24_insert_default_stored_files.sql", nullptr, &WmDbManager::addDefaultStoredFiles, nullptr, nullptr},
        {"27_remove_server_status.sql", nullptr, &WmDbManager::removeServerStatusFromTransactionLog, nullptr, nullptr},
        {"29_update_history_guid.sql", &WmDbManager::updateCameraHistoryGuids, nullptr, nullptr, nullptr},
        {"31_move_group_name_to_user_attrs.sql", nullptr, nullptr, &WmDbManager::m_needResyncCameraUserAttributes,
            nullptr},
        {"32_default_business_rules.sql", nullptr, &WmDbManager::addSystemBusinessRules, nullptr, nullptr},
        {"33_resync_layout.sql", nullptr, nullptr, &WmDbManager::m_needResyncLayout, nullptr},
        {"35_fix_onvif_mt.sql", nullptr, &WmDbManager::removeWrongSupportedMotionTypeForONVIF, nullptr, nullptr},
        {"36_fix_brules.sql", nullptr, &WmDbManager::fixBusinessRules, nullptr, nullptr},
        {"37_remove_empty_layouts.sql", nullptr, &WmDbManager::removeEmptyLayoutsFromTransactionLog, nullptr, nullptr},
        {"41_resync_tran_log.sql", nullptr, nullptr, &WmDbManager::m_needResyncUsers,
            &WmDbManager::m_needResyncStorages},
        {"43_add_business_rules.sql", nullptr, &WmDbManager::addUpd43BusinessRules, nullptr, nullptr},
        {"43_resync_client_info_data.sql", nullptr, nullptr, &WmDbManager::m_needResyncClientInfoData, nullptr},
        {"48_settle_what_earlier_rules_stored.sql", nullptr, &WmDbManager::askToSettleEarlierRules, nullptr,
            nullptr},
    };
    // Leaves the file name alone: ":/updates/07_videowall.sql" becomes "07_videowall.sql".
    const QString fileName = QFileInfo(updateName).fileName();
    for (const UpdateHook& hook: hooks)
    {
        if (fileName == QLatin1String(hook.script))
            return &hook;
    }
    return nullptr;
}

bool WmDbManager::beforeInstallUpdate(const QString& updateName)
{
    const UpdateHook* hook = findUpdateHook(updateName);
    // True when there is no hook or no work before the script; otherwise the work's own result
    // decides.
    return !hook || !hook->before || (this->*hook->before)();
}

bool WmDbManager::afterInstallUpdate(const QString& updateName)
{
    const UpdateHook* hook = findUpdateHook(updateName);
    if (!hook)
        return true;
    if (hook->after && !(this->*hook->after)())
        return false;
    if (!m_dbJustCreated)
    {
        // Either flag may be null, hence the test in the loop. Only the update 41 row uses both,
        // for users and storages.
        for (bool WmDbManager::*flag: {hook->flag, hook->secondFlag})
        {
            if (flag)
                this->*flag = true;
        }
    }
    return true;
}

// --- creating and migrating ----------------------------------------------------------------

bool WmDbManager::createDatabase()
{
    // Creation, migration and updates share one transaction that only the last line commits. Each
    // early return leaves without that commit.
    WmDbTransactionLocker locker(getTransaction());
    if (!locker.isActive())
        return false;

    // Has to be settled before the updates run: afterInstallUpdate and askToSettleEarlierRules
    // read it to tell a new database from an old one.
    m_dbJustCreated = false;
    // The vms_resource table is the mark of an existing database. Without it, the creation scripts
    // run first and the stages below follow.
    if (!isObjectExists(QStringLiteral("table"), QStringLiteral("vms_resource"), m_sdb))
    {
        WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("Create new database"));
        m_dbJustCreated = true;
        if (!execSQLFile(kCreateScript, m_sdb) || !execSQLFile(kVendorsScript, m_sdb))
            return false;
    }

    // A database without a transaction_log table has not been through the 2.3 stages. Once the
    // table exists, later starts skip this block and go straight to the numbered updates.
    if (!isObjectExists(QStringLiteral("table"), QStringLiteral("transaction_log"), m_sdb))
    {
        WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("Update database to v 2.3"));
        // The event and action numbers are converted here and nowhere else. The block runs only
        // while the log table is missing, which keeps the conversion from being applied twice.
        if (!execSQLFile(kStage0Script, m_sdb) || !migrateBusinessEvents())
            return false;
        if (!m_dbJustCreated)
        {
            // The log of an old database describes nothing: it is rebuilt from the tables.
            m_needResyncLog = true;
            if (!execSQLFile(kMigrationScript, m_sdb))
                return false;
        }
        // updateGuids reads vms_resource_tmp and vms_layoutitem_tmp, so both tables must exist
        // once stage 1 is done and must not be dropped before it has run.
        if (!execSQLFile(kStage1Script, m_sdb) || !updateGuids() || !execSQLFile(kStage2Script, m_sdb))
            return false;
    }

    if (!applyUpdates(kUpdatesFolder))
        return false;
    return locker.commit();
}

QMap<int, WmUuid> WmDbManager::getGuidList(const QString& request, GuidConversionMethod method,
    const QByteArray& intHashPostfix)
{
    // Maps a row's integer id to its new guid. The request must select the id first and the source
    // value second; if an id comes twice, the later row wins.
    QMap<int, WmUuid> result;
    QSqlQuery query(m_sdb);
    if (!db::prepare(&query, request, Q_FUNC_INFO) || !db::exec(&query, Q_FUNC_INFO))
        return result;
    while (query.next())
    {
        const int key = query.value(0).toInt();
        const QVariant value = query.value(1);
        WmUuid id;
        switch (method)
        {
            case CM_Default:
            {
                // Three cases: an empty text gives an id made from the row number and the postfix,
                // a text that is a uuid is taken as it is, and any other text is hashed. A row 5
                // with no text thus still gets an id.
                const QString text = value.toString();
                if (text.isEmpty())
                {
                    id = intId(key, intHashPostfix);
                    break;
                }
                id = WmUuid::fromString(text);
                // A null id here means that the text was not a usable uuid, so its hash takes its
                // place.
                if (id.isNull())
                    id = md5Id(text.toUtf8());
                break;
            }
            case CM_Binary:
                // The value is already a binary guid copied from another table; this is how links
                // between tables are filled.
                id = WmUuid::fromRfc4122(value.toByteArray());
                break;
            case CM_MakeHash:
                // Only the text counts, not the row's key, so two rows with the same text get the
                // same id.
                id = md5Id(value.toString().toUtf8());
                break;
            case CM_String:
                // Unlike CM_Default there is no fallback: a text that is no uuid, such as an empty
                // zoom target, is not replaced by a made-up id.
                id = WmUuid::fromString(value.toString());
                break;
            case CM_INT:
                // Only the key counts. That is why the requests for this method select the id
                // twice.
                id = intId(key, intHashPostfix);
                break;
        }
        result.insert(key, id);
    }
    return result;
}

bool WmDbManager::updateTableGuids(WmSqlName table, WmSqlName field, const QMap<int, WmUuid>& guids)
{
    // No rows to change is a success, for instance when every resource type already has its guid.
    if (guids.isEmpty())
        return true;
    QSqlQuery query(m_sdb);
    // Table and column names cannot be bound as SQL values, so they are put into the text. The
    // rows are matched on a column named id, which the table must have and the keys of the map
    // must refer to.
    if (!db::prepare(&query, QStringLiteral("UPDATE %1 SET %2 = :guid WHERE id = :id").arg(table.text(), field.text()),
            Q_FUNC_INFO))
    {
        return false;
    }
    for (auto it = guids.constBegin(); it != guids.constEnd(); ++it)
    {
        query.bindValue(QStringLiteral(":guid"), it.value().toRfc4122());
        query.bindValue(QStringLiteral(":id"), it.key());
        if (!db::exec(&query, Q_FUNC_INFO))
            return false;
    }
    return true;
}

bool WmDbManager::updateResourceTypeGuids()
{
    // Hashes the type's name joined with its manufacturer's, or with "-" if it has none. Only rows
    // without a guid are read, so the pass can be repeated after updates that add types without
    // changing ids already given.
    return updateTableGuids("vms_resourcetype", "guid", getGuidList(QStringLiteral(
        "SELECT rt.id, rt.name || coalesce(m.name,'-') as guid from vms_resourcetype rt "
        "LEFT JOIN vms_manufacture m on m.id = rt.manufacture_id WHERE rt.guid is null"), CM_MakeHash));
}

bool WmDbManager::updateGuids()
{
    struct Step
    {
        // The request yields pairs of row id and source value for this table; method says how the
        // value becomes a guid, and prefix is used only where the row id is hashed.
        WmSqlName table;
        WmSqlName field;
        const char* request;
        GuidConversionMethod method;
        QByteArray prefix;
    };
    // Row numbers repeat between databases, so a random text is mixed into the hash: resource 5 of
    // one server and resource 5 of another get different ids.
    const QByteArray prefix = WmUuid::createUuid().toByteArray();
    const QByteArray otherRulesPrefix = WmUuid::createUuid().toByteArray();
    // The default rules get the same ids in every database.
    const QByteArray defaultRulesPrefix("DEFAULT_BUSINESS_RULES");
    // The order counts. The first step gives every listed resource an id, the second replaces it
    // for cameras, and only then do the layout items copy the final guid of their resource.
    const std::vector<Step> steps = {
        {"vms_resource", "guid", "SELECT id, guid from vms_resource_tmp order by id", CM_Default, prefix},
        // A camera's id is the hash of its physical id.
        {"vms_resource", "guid", "SELECT resource_ptr_id, physical_id from vms_camera order by resource_ptr_id",
            CM_MakeHash, {}},
        {"vms_layoutitem", "resource_guid", "SELECT li.id, r.guid FROM vms_layoutitem_tmp li "
            "JOIN vms_resource r on r.id = li.resource_id order by li.id", CM_Binary, {}},
        {"vms_layoutitem", "uuid", "SELECT li.id, li.uuid FROM vms_layoutitem_tmp li order by li.id", CM_String, {}},
        {"vms_layoutitem", "zoom_target_uuid", "SELECT li.id, li.zoom_target_uuid FROM vms_layoutitem_tmp li "
            "order by li.id", CM_String, {}},
    };
    // Each request runs just before its own update, not when the list is built, so it sees what
    // the earlier steps wrote.
    for (const Step& step: steps)
    {
        if (!updateTableGuids(step.table, step.field,
                getGuidList(QLatin1String(step.request), step.method, step.prefix)))
        {
            return false;
        }
    }
    // The types need their guids before the links below, which copy them into xtype_guid.
    if (!updateResourceTypeGuids())
        return false;
    // Links come after all ids, because they copy guids already written. Among the rules, the
    // default ones go first and the last step takes those still without a guid: rule 7 gets an id
    // common to all databases, rule 25 one made with this run's random text.
    const std::vector<Step> links = {
        {"vms_resource", "parent_guid", "SELECT r.id, r2.guid from vms_resource_tmp r "
            "JOIN vms_resource r2 on r2.id = r.parent_id order by r.id", CM_Binary, {}},
        {"vms_resource", "xtype_guid", "SELECT r.id, rt.guid from vms_resource_tmp r "
            "JOIN vms_resourcetype rt on rt.id = r.xtype_id", CM_Binary, {}},
        {"vms_businessrule", "guid", "SELECT id, id from vms_businessrule "
            "WHERE (id between 1 and 19) or (id between 10020 and 10023) ORDER BY id", CM_INT, defaultRulesPrefix},
        {"vms_businessrule", "guid", "SELECT id, id from vms_businessrule WHERE guid is null ORDER BY id", CM_INT,
            otherRulesPrefix},
    };
    for (const Step& step: links)
    {
        if (!updateTableGuids(step.table, step.field,
                getGuidList(QLatin1String(step.request), step.method, step.prefix)))
        {
            return false;
        }
    }
    return true;
}

bool WmDbManager::migrateBusinessEvents()
{
    struct Rule
    {
        int id;
        int eventType;
        int actionType;
    };
    // All rules are read before any is changed, and the query ends with its block. Each rule is
    // therefore converted once, from its old value, and no update runs under an open SELECT on the
    // same table.
    std::vector<Rule> rules;
    {
        QSqlQuery query(m_sdb);
        if (!db::prepare(&query, QStringLiteral("SELECT id,event_type, action_type from vms_businessrule"), Q_FUNC_INFO)
            || !db::exec(&query, Q_FUNC_INFO))
        {
            return false;
        }
        while (query.next())
            rules.push_back({query.value(0).toInt(), query.value(1).toInt(), query.value(2).toInt()});
    }
    for (const Rule& rule: rules)
    {
        // Each column is written even where the value stays the same, such as event types.
        if (!doRemap(rule.id, remapValue(rule.eventType, EventRemapData), "event_type")
            || !doRemap(rule.id, remapValue(rule.actionType, ActionRemapData), "action_type"))
        {
            return false;
        }
    }
    return true;
}

bool WmDbManager::doRemap(int id, int value, WmSqlName field)
{
    QSqlQuery query(m_sdb);
    // The column name goes into the text, as it cannot be bound; the value and the id are bound in
    // the order of the question marks.
    if (!db::prepare(&query, QStringLiteral("UPDATE vms_businessrule set %1 = ? where id = ?").arg(field.text()),
            Q_FUNC_INFO))
    {
        return false;
    }
    query.addBindValue(value);
    query.addBindValue(id);
    return db::exec(&query, Q_FUNC_INFO);
}

// --- hook work on ids ------------------------------------------------------------------------

bool WmDbManager::updateVideowallTypeGuid()
{
    // The text ends in "-", just as updateResourceTypeGuids builds it for a type without
    // manufacturer, so both ways lead to the same id. There is no test for a missing guid here:
    // the id is written even if one is set.
    return updateTableGuids("vms_resourcetype", "guid", getGuidList(QStringLiteral(
        "SELECT rt.id, rt.name || '-' as guid from vms_resourcetype rt WHERE rt.name == 'Videowall'"), CM_MakeHash));
}

bool WmDbManager::updateNewResourceTypeGuids()
{
    // The types themselves are in place; a failed id write leaves them without id, as
    // before this update, and does not stop the pass.
    updateResourceTypeGuids();
    return true;
}

bool WmDbManager::addDefaultStoredFiles()
{
    // The default sounds are imported by every server itself and never logged.
    addStoredFiles(kDefaultStoredFiles);
    return true;
}

// --- default rules ----------------------------------------------------------------------------

bool WmDbManager::addBusinessRules(const std::vector<WmBusinessEventRule>& rules)
{
    // The first rule that cannot be saved ends the pass, and the hook then reports failure to
    // afterInstallUpdate.
    for (const WmBusinessEventRule& rule: rules)
    {
        if (updateBusinessRule(rule.toApiData()) != ErrorCode::ok)
            return false;
    }
    return true;
}

bool WmDbManager::addSystemBusinessRules()
{
    return addBusinessRules(WmBusinessEventRule::getSystemRules());
}

bool WmDbManager::addUpd43BusinessRules()
{
    return addBusinessRules(WmBusinessEventRule::getRulesUpd43());
}

// --- hook work on the transaction log ----------------------------------------------------------

bool WmDbManager::readLogRows(const std::function<bool(const LogRow&)>& visit)
{
    // The command is inside the serialized bytes, so SQL cannot filter on it: every row is read
    // and decoded, and the visitor picks its own. Visitors only collect; the log is changed after
    // this query is done.
    QSqlQuery query(m_sdb);
    if (!db::prepare(&query, QStringLiteral("SELECT tran_guid, tran_data from transaction_log"), Q_FUNC_INFO)
        || !db::exec(&query, Q_FUNC_INFO))
    {
        return false;
    }
    while (query.next())
    {
        // Lives for one visit, so a visitor has to copy what it wants to keep.
        LogRow row;
        row.hash = query.value(0).toByteArray();
        row.data = query.value(1).toByteArray();
        // Decodes just the envelope, which is enough to tell the command. One row that cannot be
        // decoded stops the whole reading.
        WmUbjson::Reader reader(&row.data);
        if (!WmSerialization::deserialize(&reader, &row.envelope))
        {
            WM_WARNING(QLatin1String(kLogDecodeWarning));
            return false;
        }
        // A visitor returns true to go on, also for rows it does not want; false ends the reading
        // as a failure.
        if (!visit(row))
            return false;
    }
    return true;
}

bool WmDbManager::deleteLogRows(const QList<QByteArray>& hashes)
{
    QSqlQuery query(m_sdb);
    if (!db::prepare(&query, QStringLiteral("DELETE FROM transaction_log WHERE tran_guid = ?"), Q_FUNC_INFO))
        return false;
    // An empty list deletes nothing and succeeds. A hash without a row in the log is no error
    // either, so callers may pass hashes of objects that were perhaps never logged.
    for (const QByteArray& hash: hashes)
    {
        query.addBindValue(hash);
        if (!db::exec(&query, Q_FUNC_INFO))
            return false;
    }
    return true;
}

bool WmDbManager::updateCameraHistoryGuids()
{
    // Runs before the script of update 29. The server ids are turned into binary guids: a text
    // that is a uuid keeps its identity, and other text is hashed.
    if (!updateTableGuids("vms_cameraserveritem", "server_guid",
            getGuidList(QStringLiteral("SELECT id, server_guid from vms_cameraserveritem"), CM_Default)))
    {
        return false;
    }

    // Logged history items in the old layout (ids as text) are written again in the new one.
    QList<QPair<QByteArray, QByteArray>> rewritten;
    const bool read = readLogRows(
        [&rewritten](const LogRow& row)
        {
            if (row.envelope.command != ApiCommand::addCameraHistoryItem)
                return true;
            bool ok = false;
            const auto old = WmUbjson::deserialized(row.data, WmTransaction<ApiCameraServerItemDataOld>(), &ok);
            if (!ok)
            {
                WM_WARNING(QLatin1String(kLogDecodeWarning));
                return false;
            }
            // The envelope is taken over unchanged and only the parameters are converted, so the
            // rewritten row still stands for the same logged transaction.
            WmTransaction<ApiCameraServerItemData> tran(static_cast<const WmAbstractTransaction&>(old));
            tran.params.serverGuid = WmUuid::fromString(old.params.serverId);
            tran.params.cameraUniqueId = old.params.physicalId;
            tran.params.timestamp = old.params.timestamp;
            QByteArray bytes;
            WmUbjsonWriter<QByteArray> writer(&bytes);
            WmSerialization::serialize(tran, &writer);
            // Kept aside until the reading is over, together with the hash that finds the row
            // again.
            rewritten.append({row.hash, bytes});
            return true;
        });
    if (!read)
        return false;

    QSqlQuery query(m_sdb);
    if (!db::prepare(&query, QStringLiteral("UPDATE transaction_log SET tran_data = ? WHERE tran_guid = ?"),
            Q_FUNC_INFO))
    {
        return false;
    }
    // The pairs hold the hash first, but the statement wants the bytes first, so the binding order
    // is the reverse of the pair's.
    for (const auto& [hash, bytes]: rewritten)
    {
        query.addBindValue(bytes);
        query.addBindValue(hash);
        if (!db::exec(&query, Q_FUNC_INFO))
            return false;
    }
    return true;
}

bool WmDbManager::removeServerStatusFromTransactionLog()
{
    // The rows are found by computing the hash that a status of each server would have, without
    // decoding the log. The block ends the SELECT before the deletion starts.
    QList<QByteArray> hashes;
    {
        QSqlQuery query(m_sdb);
        if (!db::prepare(&query, QStringLiteral(
                "SELECT r.guid from vms_server s JOIN vms_resource r on r.id = s.resource_ptr_id"), Q_FUNC_INFO)
            || !db::exec(&query, Q_FUNC_INFO))
        {
            return false;
        }
        const WmTransactionLog* log = WmTransactionLog::instance();
        while (query.next())
        {
            // Only the id is filled in, since the hash is made from the id and a fixed word and
            // not from the status itself.
            ApiResourceStatusData status;
            status.id = WmUuid::fromRfc4122(query.value(0).toByteArray());
            // The status's object hash, as the log computes it (MD5 of the id and "status").
            hashes.append((log ? log->transactionHash(status) : md5Id(status.id.toRfc4122() + "status")).toRfc4122());
        }
    }
    return deleteLogRows(hashes);
}

bool WmDbManager::removeWrongSupportedMotionTypeForONVIF()
{
    QList<QByteArray> hashes;
    const bool read = readLogRows(
        [&hashes](const LogRow& row)
        {
            if (row.envelope.command != ApiCommand::setResourceParam)
                return true;
            bool ok = false;
            const auto tran = WmUbjson::deserialized(row.data, WmTransaction<ApiResourceParamWithRefData>(), &ok);
            if (!ok)
            {
                WM_WARNING(QLatin1String(kLogDecodeWarning));
                return false;
            }
            // Only an empty supportedMotion value is dropped from the log; a parameter of that
            // name with a value stays, as do all other parameters.
            if (tran.params.name == QLatin1String("supportedMotion") && tran.params.value.isEmpty())
                hashes.append(row.hash);
            return true;
        });
    return read && deleteLogRows(hashes);
}

bool WmDbManager::fixBusinessRules()
{
    QList<QByteArray> hashes;
    const bool read = readLogRows(
        [&hashes](const LogRow& row)
        {
            // Resets go together with the saved rules: the log must not keep a part of the rules'
            // history when the rules are logged anew.
            if (row.envelope.command == ApiCommand::saveBusinessRule
                || row.envelope.command == ApiCommand::resetBusinessRules)
            {
                hashes.append(row.hash);
            }
            return true;
        });
    // The flag below is set only once the old rows are gone, so the fresh rows do not meet them.
    // It is set here and not in the hook table, whose flags are skipped for a new database.
    if (!read || !deleteLogRows(hashes))
        return false;
    // Every rule gets one fresh row, new database or not.
    m_needResyncbRules = true;
    return true;
}

bool WmDbManager::removeEmptyLayoutsFromTransactionLog()
{
    // A layout's guid serves directly as its key in the log, unlike a server's status, whose key
    // has to be computed. Only the log rows go; the layouts stay in their tables.
    QList<QByteArray> hashes;
    {
        QSqlQuery query(m_sdb);
        if (!db::prepare(&query, QStringLiteral(
                "SELECT r.guid from vms_layout l JOIN vms_resource r on r.id = l.resource_ptr_id "
                "WHERE NOT EXISTS(SELECT 1 FROM vms_layoutitem li WHERE li.layout_id = l.resource_ptr_id)"),
                Q_FUNC_INFO)
            || !db::exec(&query, Q_FUNC_INFO))
        {
            return false;
        }
        while (query.next())
            hashes.append(query.value(0).toByteArray());
    }
    return deleteLogRows(hashes);
}

// --- what an earlier build stored under rules that have changed since ---------------------

bool WmDbManager::askToSettleEarlierRules()
{
    // A new database holds nothing an earlier build stored.
    return m_dbJustCreated || saveMiscParamNoLock(kSettleEarlierRulesKey, "1");
}

bool WmDbManager::settleEarlierRules()
{
    QByteArray asked;
    // No key means that the work was never asked for or is already done, and that counts as
    // success.
    if (!readMiscParamNoLock(kSettleEarlierRulesKey, &asked))
        return true;
    WM_LOG(WmLog::MainChannel, WmLog::Info,
        QStringLiteral("WmDbManager: settling what an earlier build stored under rules that have changed since"));
    // The steps run in this order and stop at the first failure. The key is deleted last, so work
    // that failed halfway is still asked for at the next call.
    return reportUserNamesAlike() && separateRulesFromResources() && recountStoredByUser()
        && db::execStatement(statements(), QStringLiteral("DELETE FROM misc_data WHERE key = :key"), Q_FUNC_INFO,
            std::pair{":key", kSettleEarlierRulesKey}) == ErrorCode::ok;
}

bool WmDbManager::separateRulesFromResources()
{
    // An earlier build saved a rule under a resource's id: the log kept one row for both,
    // so a server that joined later missed one of them. The rule takes an id made from
    // the shared one (the same on every server), and both get fresh log rows.
    std::vector<std::pair<WmUuid, QString>> shared;
    {
        // The shared ids are collected first, because the updates below change the very column
        // this query joins on.
        QSqlQuery query(m_sdb);
        if (!db::prepare(&query, QStringLiteral(
                "SELECT r.guid, r.name FROM vms_businessrule b JOIN vms_resource r ON r.guid = b.guid"), Q_FUNC_INFO)
            || !db::exec(&query, Q_FUNC_INFO))
        {
            return false;
        }
        while (query.next())
            shared.emplace_back(WmUuid::fromRfc4122(query.value(0).toByteArray()), query.value(1).toString());
    }
    QSet<WmUuid> relogged;
    for (const auto& [id, name]: shared)
    {
        // The text is part of the id: changing it would make servers derive different ids for the
        // same rule.
        const WmUuid ruleId = md5Id(id.toRfc4122() + "business rule apart from the resource");
        // The rule and its two link tables must move together, or the rule would lose its event
        // and action resources. With OR REPLACE, a row that already holds the new id gives way and
        // does not make the update fail.
        for (const char* sql: {"UPDATE OR REPLACE vms_businessrule SET guid = :rule WHERE guid = :shared",
                 "UPDATE OR REPLACE vms_businessrule_event_resources SET businessrule_guid = :rule "
                 "WHERE businessrule_guid = :shared",
                 "UPDATE OR REPLACE vms_businessrule_action_resources SET businessrule_guid = :rule "
                 "WHERE businessrule_guid = :shared"})
        {
            if (db::execStatement(statements(), QLatin1String(sql), Q_FUNC_INFO,
                    std::pair{":rule", ruleId.toRfc4122()}, std::pair{":shared", id.toRfc4122()}) != ErrorCode::ok)
            {
                return false;
            }
        }
        WM_WARNING(QStringLiteral("Business rule %1 had the id of the resource \"%2\": it is business rule %3 from "
            "now on, on every server of this version; a client or script that names the rule by its old id must "
            "use the new one").arg(id.toString(), name, ruleId.toString()));
        // Both ids are noted, as the resource needs a log row of its own as much as the rule does.
        relogged << id << ruleId;
    }
    // With nothing shared there is nothing to log again, and the step succeeds.
    return relogged.isEmpty() || relogObjects(relogged);
}

} // namespace ec2
