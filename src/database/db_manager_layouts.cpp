// Layouts (vms_layout) and their items (vms_layoutitem, keyed by the layout's internal id).
#include "db_manager.h"

#include "db_query.h"

#include <QtSql/QSqlQuery>

namespace ec2 {

// --- writers -----------------------------------------------------------------------------

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiLayoutData>& tran)
{
    // One layout or a list of them: both transactions end in saveLayout, so a change there reaches
    // both.
    return saveLayout(tran.params);
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiLayoutDataList>& tran)
{
    // The list is saved layout by layout through the same saveLayout, so a layout that comes in a
    // list leaves the same rows as one sent alone.
    return db::applyEach(tran.params, [this](const ApiLayoutData& layout) { return saveLayout(layout); });
}

ErrorCode WmDbManager::saveLayout(const ApiLayoutData& data)
{
    // Hands over the two writers of a layout's own tables. Both take the same internal id, which
    // becomes resource_ptr_id in vms_layout and layout_id in vms_layoutitem; the reader joins both
    // columns to vms_resource.id.
    return saveResourceParts(data, &WmDbManager::insertOrReplaceLayout, &WmDbManager::updateLayoutItems);
}

ErrorCode WmDbManager::insertOrReplaceLayout(const ApiLayoutData& data, qint32 internalId)
{
    // REPLACE deletes a conflicting row and inserts a new one, so a column missing from this list
    // falls back to its default at every save. A new layout field has to be added here and to the
    // SELECT of the reader.
    return db::execRecord(statements(), QStringLiteral(
        "INSERT OR REPLACE INTO vms_layout (user_can_edit, cell_spacing_height, locked, cell_aspect_ratio, "
        "background_width, background_image_filename, background_height, cell_spacing_width, background_opacity, "
        "resource_ptr_id) "
        "VALUES (:editable, :verticalSpacing, :locked, :cellAspectRatio, :backgroundWidth, :backgroundImageFilename, "
        ":backgroundHeight, :horizontalSpacing, :backgroundOpacity, :internalId)"),
        data, Q_FUNC_INFO, std::pair{":internalId", internalId});
}

ErrorCode WmDbManager::updateLayoutItems(const ApiLayoutData& data, qint32 internalId)
{
    // The stored items are replaced as a whole, not compared. A layout stored with five items and
    // saved with three ends with those three, and one saved with no items keeps none. The delete
    // has to come first: after the insert it would take the new rows too.
    if (const ErrorCode result = removeLayoutItems(internalId); result != ErrorCode::ok)
        return result;
    // The layout id is not a field of an item, so it is bound as an extra pair next to the fields
    // that each item supplies.
    return db::insertEach(statements(), QStringLiteral(
        "INSERT INTO vms_layoutitem (zoom_bottom, \"right\", uuid, zoom_left, resource_guid, zoom_right, \"top\", "
        "layout_id, \"bottom\", zoom_top, zoom_target_uuid, flags, contrast_params, rotation, dewarping_params, "
        "\"left\", display_info) "
        "VALUES (:zoomBottom, :right, :id, :zoomLeft, :resourceId, :zoomRight, :top, :layoutId, :bottom, :zoomTop, "
        ":zoomTargetId, :flags, :contrastParams, :rotation, :dewarpingParams, :left, :displayInfo)"),
        data.items, Q_FUNC_INFO, std::pair{":layoutId", internalId});
}

ErrorCode WmDbManager::removeLayoutItems(qint32 internalId)
{
    // Matches on layout_id, not on the item's own id, so one call covers the whole layout. Both
    // the rewrite at a save and the removal of a layout rely on this.
    return deleteTableRecord(internalId, "vms_layoutitem", "layout_id");
}

ErrorCode WmDbManager::removeLayout(const WmUuid& id)
{
    // The removal needs both ids: the layout's own tables are keyed by the internal id, while
    // videowall items name the layout by its guid.
    return removeLayoutInternal(id, getResourceInternalId(id));
}

ErrorCode WmDbManager::removeLayoutInternal(const WmUuid& id, qint32 internalId)
{
    // What refers to the layout goes first: its items, then the videowall references, and last its
    // own row and the resource rows. The first step that fails returns its error and the later
    // ones do not run.
    if (const ErrorCode result = removeLayoutItems(internalId); result != ErrorCode::ok)
        return result;
    if (const ErrorCode result = removeLayoutFromVideowallItems(id); result != ErrorCode::ok)
        return result;
    return removeResourceRows(internalId, {{"vms_layout", "resource_ptr_id"}});
}

ErrorCode WmDbManager::removeLayoutFromVideowallItems(const WmUuid& layoutId)
{
    // Matrix items that name the layout keep it: a matrix is a saved assignment.
    return db::execStatement(statements(),
        QStringLiteral("UPDATE vms_videowall_item set layout_guid = :empty_id WHERE layout_guid = :layout_id"),
        Q_FUNC_INFO, std::pair{":empty_id", WmUuid().toRfc4122()}, std::pair{":layout_id", layoutId.toRfc4122()});
}

// --- reader ------------------------------------------------------------------------------

ErrorCode WmDbManager::doQueryNoLock(std::nullptr_t, ApiLayoutDataList& output)
{
    // Within one layout the items come in the order they were saved.
    QSqlQuery layoutQuery(connection()), itemQuery(connection());
    // Both queries sort by r.guid, so layouts and items reach the merge below in the same order of
    // layouts. The aliases are the names that the writers above bind, such as verticalSpacing for
    // cell_spacing_height.
    if (!db::execAll({
            {&layoutQuery, QStringLiteral(
                "SELECT r.guid as id, r.xtype_guid as typeId, r.parent_guid as parentId, r.name, r.url, "
                "l.user_can_edit as editable, l.cell_spacing_height as verticalSpacing, l.locked, "
                "l.cell_aspect_ratio as cellAspectRatio, l.background_width as backgroundWidth, "
                "l.background_image_filename as backgroundImageFilename, l.background_height as backgroundHeight, "
                "l.cell_spacing_width as horizontalSpacing, l.background_opacity as backgroundOpacity "
                "FROM vms_layout l JOIN vms_resource r on r.id = l.resource_ptr_id "
                "ORDER BY r.guid")},
            {&itemQuery, QStringLiteral(
                "SELECT r.guid as layoutId, li.uuid as id, li.resource_guid as resourceId, "
                "li.\"left\" as \"left\", li.\"top\" as \"top\", li.\"right\" as \"right\", "
                "li.\"bottom\" as \"bottom\", li.rotation, li.flags, li.zoom_left as zoomLeft, li.zoom_top as zoomTop, "
                "li.zoom_right as zoomRight, li.zoom_bottom as zoomBottom, li.zoom_target_uuid as zoomTargetId, "
                "li.contrast_params as contrastParams, li.dewarping_params as dewarpingParams, "
                "li.display_info as displayInfo "
                "FROM vms_layoutitem li JOIN vms_resource r on r.id = li.layout_id "
                "ORDER BY r.guid, li.id")}},
            Q_FUNC_INFO))
    {
        return ErrorCode::dbError;
    }

    // The layouts are completed in a local list and only then appended, so the merge never touches
    // what output already held.
    ApiLayoutDataList layouts;
    WmSql::fetchAll<ApiLayoutData>(&layoutQuery, &layouts);
    ApiLayoutItemWithRefDataList items;
    WmSql::fetchAll<ApiLayoutItemWithRefData>(&itemQuery, &items);
    // Each item row carries the guid of its layout in layoutId, and the merge uses it to put the
    // item into the items of the layout with that id.
    mergeObjectListData(layouts, items, &ApiLayoutData::items, &ApiLayoutItemWithRefData::layoutId);
    appendAll(&output, std::move(layouts));
    return ErrorCode::ok;
}

} // namespace ec2
