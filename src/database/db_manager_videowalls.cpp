// Video walls (vms_videowall) with their items, matrices and matrix items, keyed by the
// wall's id, and the screens of client computers (vms_videowall_screen, keyed by computer
// and index) tied to walls through vms_videowall_pcs.
#include "db_manager.h"

#include "db_query.h"

#include <QtSql/QSqlQuery>

#include <algorithm>
#include <set>

namespace ec2 {
namespace {

// Pairs the placeholder that ties child rows to their wall with the id as its 16 RFC 4122 bytes.
// Values are bound by name, so a statement given this pair must spell the placeholder
// :videowall_guid.
std::pair<const char*, QByteArray> wallId(const ApiVideowallData& data)
{
    return {":videowall_guid", data.id.toRfc4122()};
}

} // namespace

// --- writers -----------------------------------------------------------------------------

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiVideowallData>& tran)
{
    return saveVideowall(tran.params);
}

ErrorCode WmDbManager::saveVideowall(const ApiVideowallData& data)
{
    // Items before screens: dropping the old items drops the screens no item uses, and
    // the record's screens are then written afresh.
    return saveResourceParts(data, &WmDbManager::insertOrReplaceVideowall, &WmDbManager::updateVideowallItems,
        &WmDbManager::updateVideowallScreens, &WmDbManager::updateVideowallMatrices);
}

// internalId must be the id of the wall's vms_resource row: the reader joins the two tables on it,
// and a wall without that match would not be listed.
ErrorCode WmDbManager::insertOrReplaceVideowall(const ApiVideowallData& data, qint32 internalId)
{
    return db::execRecord(statements(),
        QStringLiteral("INSERT OR REPLACE INTO vms_videowall (autorun, resource_ptr_id) VALUES (:autorun, :internalId)"),
        data, Q_FUNC_INFO, std::pair{":internalId", internalId});
}

// Replaces the item list as a whole: the old rows go first, so an item missing from the record
// disappears and an empty list leaves the wall with none.
ErrorCode WmDbManager::updateVideowallItems(const ApiVideowallData& data)
{
    if (const ErrorCode result = deleteVideowallItems(data.id); result != ErrorCode::ok)
        return result;
    return db::insertEach(statements(), QStringLiteral(
        "INSERT INTO vms_videowall_item (guid, pc_guid, layout_guid, videowall_guid, name, snap_left, snap_top, "
        "snap_right, snap_bottom) "
        "VALUES (:guid, :pcGuid, :layoutGuid, :videowall_guid, :name, :snapLeft, :snapTop, :snapRight, :snapBottom)"),
        data.items, Q_FUNC_INFO, wallId(data));
}

// Writes the screens, then links the wall to their computers. The reader reaches screens only
// through those links. Nothing is deleted here; old rows are removed in deleteVideowallItems.
ErrorCode WmDbManager::updateVideowallScreens(const ApiVideowallData& data)
{
    if (const ErrorCode result = db::insertEach(statements(), QStringLiteral(
            "INSERT OR REPLACE INTO vms_videowall_screen (pc_guid, pc_index, desktop_x, desktop_y, desktop_w, "
            "desktop_h, layout_x, layout_y, layout_w, layout_h) "
            "VALUES (:pcGuid, :pcIndex, :desktopLeft, :desktopTop, :desktopWidth, :desktopHeight, :layoutLeft, "
            ":layoutTop, :layoutWidth, :layoutHeight)"), data.screens, Q_FUNC_INFO);
        result != ErrorCode::ok)
    {
        return result;
    }

    // A computer needs one link however many screens it has, so the ids go through a set: screens
    // (PC1, 0), (PC1, 1) and (PC2, 0) give three screen rows but two links.
    std::set<WmUuid> computers;
    for (const ApiVideowallScreenData& screen: data.screens)
        computers.insert(screen.pcGuid);
    return db::applyEach(computers,
        [&](const WmUuid& computer)
        {
            return db::execStatement(statements(), QStringLiteral(
                "INSERT OR REPLACE INTO vms_videowall_pcs (videowall_guid, pc_guid) VALUES (:videowall_guid, :pc_guid)"),
                Q_FUNC_INFO, wallId(data), std::pair{":pc_guid", computer.toRfc4122()});
        });
}

// Replaces the wall's matrices and their items. Each matrix row is written before its own items,
// which are tied to it by matrix_guid; the first failure ends the walk, and nothing here undoes
// the rows already written.
ErrorCode WmDbManager::updateVideowallMatrices(const ApiVideowallData& data)
{
    if (const ErrorCode result = deleteVideowallMatrices(data.id); result != ErrorCode::ok)
        return result;
    return db::applyEach(data.matrices,
        [&](const ApiVideowallMatrixData& matrix)
        {
            if (const ErrorCode result = db::execRecord(statements(), QStringLiteral(
                    "INSERT INTO vms_videowall_matrix (guid, videowall_guid, name) VALUES (:id, :videowall_guid, :name)"),
                    matrix, Q_FUNC_INFO, wallId(data));
                result != ErrorCode::ok)
            {
                return result;
            }
            return db::insertEach(statements(), QStringLiteral(
                "INSERT INTO vms_videowall_matrix_items (matrix_guid, item_guid, layout_guid) "
                "VALUES (:matrix_guid, :itemGuid, :layoutGuid)"),
                matrix.items, Q_FUNC_INFO, std::pair{":matrix_guid", matrix.id.toRfc4122()});
        });
}

// The order matters, as each sweep tests against the table reduced just before it. Example: wall A
// has items on PC1 and PC2, wall B on PC2. Clearing A's items leaves PC2 in use, so PC1's screens
// are deleted and PC2's stay; then PC1's links go, having no screens left, and PC2's links remain.
ErrorCode WmDbManager::deleteVideowallItems(const WmUuid& videowallId)
{
    if (const ErrorCode result = deleteTableRecord(videowallId, "vms_videowall_item", "videowall_guid");
        result != ErrorCode::ok)
    {
        return result;
    }
    // Screens belong to computers, not to walls: only those that no item of any wall uses go.
    if (const ErrorCode result = db::execStatement(statements(), QStringLiteral(
            "DELETE FROM vms_videowall_screen WHERE pc_guid NOT IN (SELECT pc_guid from vms_videowall_item)"),
            Q_FUNC_INFO);
        result != ErrorCode::ok)
    {
        return result;
    }
    return db::execStatement(statements(), QStringLiteral(
        "DELETE FROM vms_videowall_pcs WHERE pc_guid NOT IN (SELECT pc_guid from vms_videowall_screen)"), Q_FUNC_INFO);
}

// Matrix items are found through their matrix, not the wall, so the matrices go first. In the
// reverse order the subquery would still list them and their items would stay behind.
ErrorCode WmDbManager::deleteVideowallMatrices(const WmUuid& videowallId)
{
    if (const ErrorCode result = deleteTableRecord(videowallId, "vms_videowall_matrix", "videowall_guid");
        result != ErrorCode::ok)
    {
        return result;
    }
    return db::execStatement(statements(), QStringLiteral(
        "DELETE FROM vms_videowall_matrix_items WHERE matrix_guid NOT IN (SELECT guid from vms_videowall_matrix)"),
        Q_FUNC_INFO);
}

// Drops the wall's links by its own id. removeVideowall needs this besides the sweep in
// deleteVideowallItems, which keeps a link while its computer still has a screen, for example one
// that another wall uses.
ErrorCode WmDbManager::deleteVideowallPcs(const WmUuid& videowallId)
{
    return deleteTableRecord(videowallId, "vms_videowall_pcs", "videowall_guid");
}

ErrorCode WmDbManager::removeVideowall(const WmUuid& id)
{
    // Looked up before any delete; the child tables are cleared by guid, but the final step needs
    // this row id.
    const qint32 internalId = getResourceInternalId(id);
    for (ErrorCode (WmDbManager::*step)(const WmUuid&):
        {&WmDbManager::deleteVideowallMatrices, &WmDbManager::deleteVideowallPcs, &WmDbManager::deleteVideowallItems})
    {
        if (const ErrorCode result = (this->*step)(id); result != ErrorCode::ok)
            return result;
    }
    return removeResourceRows(internalId, {{"vms_videowall", "resource_ptr_id"}});
}

// --- reader ------------------------------------------------------------------------------

ErrorCode WmDbManager::doQueryNoLock(std::nullptr_t, ApiVideowallDataList& output)
{
    // Children of one owner come in the order they were saved (rowid).
    QSqlQuery wallQuery(connection()), itemQuery(connection()), screenQuery(connection()), matrixItemQuery(connection()), matrixQuery(connection());
    // The merges below depend on these ORDER BY clauses: SQLite compares BLOBs byte by byte, the
    // order the merges expect of ids. The join through vms_videowall_pcs returns a screen once per
    // linked wall, so a computer linked to walls A and B yields each of its screens twice.
    if (!db::execAll({
            {&wallQuery, QStringLiteral(
                "SELECT r.guid as id, r.xtype_guid as typeId, r.parent_guid as parentId, r.name, r.url, l.autorun "
                "FROM vms_videowall l JOIN vms_resource r on r.id = l.resource_ptr_id "
                "ORDER BY r.guid")},
            {&itemQuery, QStringLiteral(
                "SELECT guid, pc_guid as pcGuid, layout_guid as layoutGuid, videowall_guid as videowallGuid, name, "
                "snap_left as snapLeft, snap_top as snapTop, snap_right as snapRight, snap_bottom as snapBottom "
                "FROM vms_videowall_item "
                "ORDER BY videowallGuid, rowid")},
            {&screenQuery, QStringLiteral(
                "SELECT pcs.videowall_guid as videowallGuid, s.pc_guid as pcGuid, s.pc_index as pcIndex, "
                "s.desktop_x as desktopLeft, s.desktop_y as desktopTop, s.desktop_w as desktopWidth, "
                "s.desktop_h as desktopHeight, s.layout_x as layoutLeft, s.layout_y as layoutTop, "
                "s.layout_w as layoutWidth, s.layout_h as layoutHeight "
                "FROM vms_videowall_screen s JOIN vms_videowall_pcs pcs on pcs.pc_guid = s.pc_guid "
                "ORDER BY videowallGuid, s.rowid")},
            {&matrixItemQuery, QStringLiteral(
                "SELECT mi.matrix_guid as matrixGuid, mi.item_guid as itemGuid, mi.layout_guid as layoutGuid "
                "FROM vms_videowall_matrix_items mi JOIN vms_videowall_matrix m on m.guid = mi.matrix_guid "
                "ORDER BY mi.matrix_guid, mi.rowid")},
            {&matrixQuery, QStringLiteral(
                "SELECT guid as id, name, videowall_guid as videowallGuid FROM vms_videowall_matrix ORDER BY guid")}},
            Q_FUNC_INFO))
    {
        return ErrorCode::dbError;
    }

    // Built apart from output, which may already hold walls: their ids could break the ascending
    // order the merges need.
    ApiVideowallDataList walls;
    WmSql::fetchAll<ApiVideowallData>(&wallQuery, &walls);
    ApiVideowallItemWithRefDataList items;
    WmSql::fetchAll<ApiVideowallItemWithRefData>(&itemQuery, &items);
    // With walls W1, W2, W3 and items of W1, W1, W3, the first two items attach to W1, the walk
    // then steps past W2, which stays empty, and the last item attaches to W3.
    mergeObjectListData(walls, items, &ApiVideowallData::items, &ApiVideowallItemWithRefData::videowallGuid);
    ApiVideowallScreenWithRefDataList screens;
    WmSql::fetchAll<ApiVideowallScreenWithRefData>(&screenQuery, &screens);
    mergeObjectListData(walls, screens, &ApiVideowallData::screens, &ApiVideowallScreenWithRefData::videowallGuid);

    ApiVideowallMatrixItemWithRefDataList matrixItems;
    WmSql::fetchAll<ApiVideowallMatrixItemWithRefData>(&matrixItemQuery, &matrixItems);
    ApiVideowallMatrixWithRefDataList matrices;
    WmSql::fetchAll<ApiVideowallMatrixWithRefData>(&matrixQuery, &matrices);
    // Matrices get their items before they are merged into the walls, because that merge copies
    // each matrix; items attached afterwards would not reach the copies.
    mergeObjectListData(matrices, matrixItems, &ApiVideowallMatrixWithRefData::items,
        &ApiVideowallMatrixItemWithRefData::matrixGuid);
    // Matrices are read in their own id order; the merge into walls needs the wall's.
    std::stable_sort(matrices.begin(), matrices.end(),
        [](const ApiVideowallMatrixWithRefData& a, const ApiVideowallMatrixWithRefData& b)
        { return a.videowallGuid < b.videowallGuid; });
    // The sort above is stable, so the matrices within one wall stay in id order.
    mergeObjectListData(walls, matrices, &ApiVideowallData::matrices, &ApiVideowallMatrixWithRefData::videowallGuid);

    appendAll(&output, std::move(walls));
    return ErrorCode::ok;
}

} // namespace ec2
