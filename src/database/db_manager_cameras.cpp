// Cameras (vms_camera), their user attributes (vms_camera_user_attributes) and recording
// schedules (vms_scheduletask).
#include "db_manager.h"

#include "db_query.h"

#include <QtSql/QSqlQuery>

namespace ec2 {
namespace {

// The attribute writer passes the first format and three of the readers below pass the second.
// They differ only in the case of one letter, so merging them would change the logged text.
const char* const kCameraErrorFormat = "DB error in %1: %2";
const char* const kCameraReadErrorFormat = "Db error in %1: %2";

// The base-row and camera columns under their field names.
const char* const kCameraColumns =
    "r.guid as id, r.guid, r.xtype_guid as typeId, r.parent_guid as parentId, r.url, "
    "c.vendor, c.manually_added as manuallyAdded, c.group_id as groupId, c.mac, c.model, "
    "c.status_flags as statusFlags, c.physical_id as physicalId";

} // namespace

// --- writers -----------------------------------------------------------------------------

ErrorCode WmDbManager::insertOrReplaceCamera(const ApiCameraData& data, qint32 internalId)
{
    // The statement writes the whole row, so a replaced camera keeps nothing of its old row, and a
    // column left out of the list would fall back to its default. The internalId is not part of
    // the data and is bound as an extra pair; it goes into resource_ptr_id, which the readers join
    // to vms_resource.id.
    return db::execRecord(statements(),
        "INSERT OR REPLACE INTO vms_camera (vendor, manually_added, group_name, group_id, mac, model, status_flags, "
        "physical_id, resource_ptr_id) "
        "VALUES (:vendor, :manuallyAdded, :groupName, :groupId, :mac, :model, :statusFlags, :physicalId, :internalId)",
        data, Q_FUNC_INFO, std::pair{":internalId", internalId});
}

// The member pointer hands saveResourceKind the step that is particular to cameras, the vms_camera
// row.
ErrorCode WmDbManager::saveCamera(const ApiCameraData& data)
{
    return saveResourceKind(data, &WmDbManager::insertOrReplaceCamera);
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiCameraData>& tran)
{
    return saveCamera(tran.params);
}

// The row is keyed by the camera's guid, not by an internal resource id, so attributes can be
// stored for a camera that has no vms_resource row; the readers allow for this with LEFT JOIN. The
// out parameter is set only on success.
ErrorCode WmDbManager::insertOrReplaceCameraAttributes(const ApiCameraAttributesData& data, qint32* attributesId)
{
    QSqlQuery query(connection());
    // Placeholders carry the field names of the data, which often differ from the columns: region
    // takes :motionMask and camera_guid takes :cameraID. A renamed field needs the same change
    // here and in the aliases of the SELECT statements below.
    if (!db::prepare(&query, QStringLiteral(
            "INSERT OR REPLACE INTO vms_camera_user_attributes (camera_guid, camera_name, group_name, audio_enabled, "
            "control_enabled, region, schedule_enabled, motion_type, secondary_quality, dewarping_params, "
            "min_archive_days, max_archive_days, prefered_server_id, failover_priority) "
            "VALUES (:cameraID, :cameraName, :userDefinedGroupName, :audioEnabled, :controlEnabled, :motionMask, "
            ":scheduleEnabled, :motionType, :secondaryStreamQuality, :dewarpingParams, :minArchiveDays, "
            ":maxArchiveDays, :preferedServerId, :failoverPriority)"),
            Q_FUNC_INFO, kCameraErrorFormat))
    {
        return ErrorCode::dbError;
    }
    WmSql::bind(data, &query);
    if (!db::exec(&query, Q_FUNC_INFO, kCameraErrorFormat))
        return ErrorCode::dbError;
    // A replaced row of the same camera gets a new id; its schedule rows go with it
    // (ON DELETE CASCADE).
    *attributesId = query.lastInsertId().toInt();
    return ErrorCode::ok;
}

// Deletes every task of one attributes row. Finding no rows to delete still counts as success.
ErrorCode WmDbManager::removeCameraSchedule(qint32 attributesId)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral("DELETE FROM vms_scheduletask where camera_attrs_id = ?"), Q_FUNC_INFO))
        return ErrorCode::dbError;
    query.addBindValue(attributesId);
    return db::exec(&query, Q_FUNC_INFO) ? ErrorCode::ok : ErrorCode::dbError;
}

// Replaces the whole schedule rather than merging into it: old tasks go first, then the new ones
// are inserted, and an empty list leaves the camera without a schedule. An error part way leaves
// the delete and the earlier inserts done, so the caller has to roll back the surrounding
// transaction.
ErrorCode WmDbManager::updateCameraSchedule(const ApiScheduleTaskDataList& tasks, qint32 attributesId)
{
    if (const ErrorCode result = removeCameraSchedule(attributesId); result != ErrorCode::ok)
        return result;
    if (tasks.empty())
        return ErrorCode::ok;

    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral(
            "INSERT INTO vms_scheduletask (camera_attrs_id, start_time, end_time, do_record_audio, record_type, "
            "day_of_week, before_threshold, after_threshold, stream_quality, fps) "
            "VALUES (:internalId, :startTime, :endTime, :recordAudio, :recordingType, :dayOfWeek, :beforeThreshold, "
            ":afterThreshold, :streamQuality, :fps)"), Q_FUNC_INFO))
    {
        return ErrorCode::dbError;
    }
    // Bound once, before the loop: QSqlQuery keeps a bound value between executions, and each pass
    // rebinds the fields of its task. Despite the placeholder's name, this is the id of the
    // attributes row, not of the resource.
    query.bindValue(QStringLiteral(":internalId"), attributesId);
    // Inserting in list order matters, because getScheduleTasks sorts by the row id to give the
    // tasks back in the order they were saved.
    for (const ApiScheduleTaskData& task: tasks)
    {
        WmSql::bind(task, &query);
        if (!db::exec(&query, Q_FUNC_INFO))
            return ErrorCode::dbError;
    }
    return ErrorCode::ok;
}

ErrorCode WmDbManager::saveCameraUserAttributes(const ApiCameraAttributesData& data)
{
    // The attributes must be written first, since the tasks refer to the id that this write
    // yields. If a camera's row had id 7 and its replacement gets 12, the tasks are inserted with
    // 12; reusing 7 would tie them to a row that is gone.
    qint32 attributesId = 0;
    if (const ErrorCode result = insertOrReplaceCameraAttributes(data, &attributesId); result != ErrorCode::ok)
        return result;
    return updateCameraSchedule(data.scheduleTasks, attributesId);
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiCameraAttributesData>& tran)
{
    return saveCameraUserAttributes(tran.params);
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiCameraAttributesDataList>& tran)
{
    // Stops at the first failure with the earlier cameras already written, so undoing them is left
    // to the enclosing transaction. An empty list succeeds.
    for (const ApiCameraAttributesData& attributes: tran.params)
    {
        if (const ErrorCode result = saveCameraUserAttributes(attributes); result != ErrorCode::ok)
            return result;
    }
    return ErrorCode::ok;
}

ErrorCode WmDbManager::removeCamera(const WmUuid& id)
{
    // Only vms_camera is named, as the table that refers to the resource by internal id. The user
    // attributes are keyed by guid and are not in this list.
    return removeResourceRows(id, {{"vms_camera", "resource_ptr_id"}});
}

// --- readers -----------------------------------------------------------------------------

ErrorCode WmDbManager::doQueryNoLock(const WmUuid& serverId, ApiCameraDataList& cameras)
{
    // The name and group name stay out of kCameraColumns because the two camera readers differ on
    // them: this one returns the camera's own values, while the ApiCameraDataExList one prefers
    // the user-defined ones. Both texts go into a single arg call, which fills the markers in one
    // pass and does not rescan inserted text.
    const QString sql = QStringLiteral(
        "SELECT %1, r.name, c.group_name as groupName "
        "FROM vms_resource r JOIN vms_camera c on c.resource_ptr_id = r.id "
        "%2 ORDER BY r.guid").arg(QLatin1String(kCameraColumns), idFilterClause("WHERE r.parent_guid = %1", serverId));
    return db::fetchFiltered<ApiCameraData>(statements(), sql, serverId, &cameras, Q_FUNC_INFO);
}

// The sourceId of each task is the camera guid, which the callers use to attach tasks to their
// cameras. The LEFT JOIN keeps tasks whose camera has no resource row, but a condition on
// r2.parent_guid drops them, as the column is then NULL.
ErrorCode WmDbManager::getScheduleTasks(const WmUuid& serverId, ApiScheduleTaskWithRefDataList& tasks)
{
    // Within one camera the tasks come in the order they were saved.
    const QString sql = QStringLiteral(
        "SELECT r.camera_guid as sourceId, st.start_time as startTime, st.end_time as endTime, "
        "st.do_record_audio as recordAudio, st.record_type as recordingType, st.day_of_week as dayOfWeek, "
        "st.before_threshold as beforeThreshold, st.after_threshold as afterThreshold, "
        "st.stream_quality as streamQuality, st.fps "
        "FROM vms_scheduletask st "
        "JOIN vms_camera_user_attributes r on r.id = st.camera_attrs_id "
        "LEFT JOIN vms_resource r2 on r2.guid = r.camera_guid "
        "%1 ORDER BY r.camera_guid, st.id").arg(idFilterClause("WHERE r2.parent_guid = %1", serverId));
    return db::fetchFiltered<ApiScheduleTaskWithRefData>(statements(), sql, serverId, &tasks, Q_FUNC_INFO, kCameraReadErrorFormat);
}

ErrorCode WmDbManager::doQueryNoLock(const WmUuid& serverId, ApiCameraAttributesDataList& output)
{
    // Rows are gathered in a local list and appended to the output only after both queries
    // succeed, so an error leaves the output as it was.
    ApiCameraAttributesDataList attributesList;
    const QString sql = QStringLiteral(
        "SELECT camera_guid as cameraID, camera_name as cameraName, group_name as userDefinedGroupName, "
        "audio_enabled as audioEnabled, control_enabled as controlEnabled, region as motionMask, "
        "schedule_enabled as scheduleEnabled, motion_type as motionType, secondary_quality as secondaryStreamQuality, "
        "dewarping_params as dewarpingParams, min_archive_days as minArchiveDays, max_archive_days as maxArchiveDays, "
        "prefered_server_id as preferedServerId, failover_priority as failoverPriority "
        "FROM vms_camera_user_attributes "
        "LEFT JOIN vms_resource r on r.guid = camera_guid "
        "%1 ORDER BY camera_guid").arg(idFilterClause("WHERE r.parent_guid = %1", serverId));
    if (const ErrorCode result = db::fetchFiltered<ApiCameraAttributesData>(
            statements(), sql, serverId, &attributesList, Q_FUNC_INFO, kCameraReadErrorFormat); result != ErrorCode::ok)
    {
        return result;
    }

    ApiScheduleTaskWithRefDataList tasks;
    if (const ErrorCode result = getScheduleTasks(serverId, tasks); result != ErrorCode::ok)
        return result;
    // Each task goes to the attributes with the same camera guid. Tasks arrive sorted by row id
    // within a camera, so push_back preserves their saved order.
    mergeObjectListData(attributesList, tasks, &ApiCameraAttributesData::cameraID,
        &ApiScheduleTaskWithRefData::sourceId,
        [](ApiCameraAttributesData& attributes, const ApiScheduleTaskWithRefData& task)
        { attributes.scheduleTasks.push_back(task); });
    appendAll(&output, std::move(attributesList));
    return ErrorCode::ok;
}

ErrorCode WmDbManager::doQueryNoLock(const WmUuid& serverId, ApiCameraDataExList& output)
{
    // Three queries build the result: the camera rows, then their parameters, then their
    // schedules. The LEFT JOINs keep a camera that has no status or attributes row: its status
    // reads as 0, its name and group name are its own, and the remaining attribute columns are
    // NULL.
    ApiCameraDataExList cameras;
    // The user-defined name and group name, when set, stand for the camera's own.
    const QString sql = QStringLiteral(
        "SELECT %1, "
        "CASE WHEN coalesce(cu.camera_name, '') != '' THEN cu.camera_name ELSE r.name END as name, "
        "CASE WHEN coalesce(cu.group_name, '') != '' THEN cu.group_name ELSE c.group_name END as groupName, "
        "coalesce(rs.status, 0) as status, "
        "cu.audio_enabled as audioEnabled, cu.control_enabled as controlEnabled, cu.region as motionMask, "
        "cu.schedule_enabled as scheduleEnabled, cu.motion_type as motionType, "
        "cu.secondary_quality as secondaryStreamQuality, cu.dewarping_params as dewarpingParams, "
        "cu.min_archive_days as minArchiveDays, cu.max_archive_days as maxArchiveDays, "
        "cu.prefered_server_id as preferedServerId, cu.failover_priority as failoverPriority "
        "FROM vms_resource r "
        "JOIN vms_camera c on c.resource_ptr_id = r.id "
        "LEFT JOIN vms_resource_status rs on rs.guid = r.guid "
        "LEFT JOIN vms_camera_user_attributes cu on cu.camera_guid = r.guid "
        "%2 ORDER BY r.guid").arg(QLatin1String(kCameraColumns), idFilterClause("WHERE r.parent_guid = %1", serverId));
    if (const ErrorCode result = db::fetchFiltered<ApiCameraDataEx>(statements(), sql, serverId, &cameras, Q_FUNC_INFO, kCameraReadErrorFormat);
        result != ErrorCode::ok)
    {
        return result;
    }

    // The parameters are limited to cameras, and to those of one server when an id is given, to
    // match the camera query. With a null id the server field is left out instead of being
    // compared with a null guid.
    WmQueryFilter filter;
    filter.fields.insert(1, QByteArray(RES_TYPE_CAMERA));
    if (!serverId.isNull())
        filter.fields.insert(2, QVariant::fromValue(serverId));
    ApiResourceParamWithRefDataList params;
    if (const ErrorCode result = fetchResourceParams(filter, params); result != ErrorCode::ok)
        return result;
    // This overload takes the list to fill, addParams, in place of a function that adds each item.
    mergeObjectListData(cameras, params, &ApiCameraDataEx::addParams, &ApiResourceParamWithRefData::resourceId);

    ApiScheduleTaskWithRefDataList tasks;
    if (const ErrorCode result = getScheduleTasks(serverId, tasks); result != ErrorCode::ok)
        return result;
    mergeObjectListData(cameras, tasks, &ApiCameraDataEx::id, &ApiScheduleTaskWithRefData::sourceId,
        [](ApiCameraDataEx& camera, const ApiScheduleTaskWithRefData& task) { camera.scheduleTasks.push_back(task); });
    // Reached only when all three reads have succeeded, so the caller never gets cameras that lack
    // their parameters or schedules because of an error.
    appendAll(&output, std::move(cameras));
    return ErrorCode::ok;
}

} // namespace ec2
