// Business rules (vms_businessrule) and their two resource lists: the resources whose
// events a rule watches and those its action acts on, one link table each.
#include "db_manager.h"

#include "db_query.h"

#include "common/log/wm_log.h"

#include <QtSql/QSqlQuery>

namespace ec2 {
namespace {

// The link tables and the list each holds.
struct RuleLinks
{
    // The name goes into the SQL text itself; both tables have the same two columns, so one
    // statement text fits either.
    WmSqlName table;
    std::vector<WmUuid> ApiBusinessRuleData::*list;
};

// The order matters to the reader, which pairs entry i with its query i. Another entry here needs
// another query there, and its own line in that reader's execAll.
const RuleLinks kRuleLinks[] = {
    {"vms_businessrule_event_resources", &ApiBusinessRuleData::eventResources},
    {"vms_businessrule_action_resources", &ApiBusinessRuleData::actionResources},
};

} // namespace

// --- writers -----------------------------------------------------------------------------

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiBusinessRuleData>& tran)
{
    return updateBusinessRule(tran.params);
}

// The lists are rewritten whole rather than compared. If a rule watched A and B and is saved with
// B and C, both old links are deleted, then B and C are inserted.
ErrorCode WmDbManager::updateBusinessRule(const ApiBusinessRuleData& rule)
{
    if (const ErrorCode result = insertOrReplaceBusinessRuleTable(rule); result != ErrorCode::ok)
        return result;
    for (const RuleLinks& links: kRuleLinks)
    {
        // Replacing the rule's row does not clear its links, which are tied to its guid. Left in
        // place, resources dropped from the rule would still be read back.
        if (const ErrorCode result = deleteTableRecord(rule.id, links.table, "businessrule_guid");
            result != ErrorCode::ok)
        {
            return result;
        }
    }
    // A plain insert: the same resource twice in one list fails the save.
    for (const RuleLinks& links: kRuleLinks)
    {
        // The member access binds first, so this is the list of the rule that links.list points
        // to. Inserting in list order gives the rowids by which the reader restores that order.
        if (const ErrorCode result = db::applyEach(rule.*links.list,
                [&](const WmUuid& resource) { return insertBRuleResource(links.table, rule.id, resource); });
            result != ErrorCode::ok)
        {
            return result;
        }
    }
    return ErrorCode::ok;
}

ErrorCode WmDbManager::insertOrReplaceBusinessRuleTable(const ApiBusinessRuleData& rule)
{
    // Replacing by guid gives the row a new integer id: nothing refers to it.
    return db::execRecord(statements(), QStringLiteral(
        "INSERT OR REPLACE INTO vms_businessrule (guid, event_type, event_condition, event_state, action_type, "
        "action_params, aggregation_period, disabled, comments, schedule, system) "
        "VALUES (:id, :eventType, :eventCondition, :eventState, :actionType, :actionParams, :aggregationPeriod, "
        ":disabled, :comment, :schedule, :system)"), rule, Q_FUNC_INFO);
}

// Both guids are bound as raw bytes, the form in which deleteTableRecord looks for them.
ErrorCode WmDbManager::insertBRuleResource(WmSqlName table, const WmUuid& ruleId, const WmUuid& resourceId)
{
    return db::execStatement(statements(),
        QStringLiteral("INSERT INTO %1 (businessrule_guid, resource_guid) VALUES (:ruleGuid, :resourceGuid)")
            .arg(table.text()),
        Q_FUNC_INFO, std::pair{":ruleGuid", ruleId.toRfc4122()}, std::pair{":resourceGuid", resourceId.toRfc4122()});
}

// The links go first, the rule's row last. An id that is not stored matches nothing in the three
// deletes and still gives ok.
ErrorCode WmDbManager::removeBusinessRule(const WmUuid& id)
{
    for (const RuleLinks& links: kRuleLinks)
    {
        if (const ErrorCode result = deleteTableRecord(id, links.table, "businessrule_guid"); result != ErrorCode::ok)
            return result;
    }
    return deleteTableRecord(id, "vms_businessrule", "guid");
}

// Returns 0 for an unknown rule and for a failed query alike. The id is not to be kept across
// saves, since a save replaces the row and its id with it.
qint32 WmDbManager::getBusinessRuleInternalId(const WmUuid& id)
{
    QSqlQuery query(connection());
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT id from vms_businessrule where guid = :guid")))
        return 0;
    query.bindValue(QStringLiteral(":guid"), id.toRfc4122());
    return query.exec() && query.next() ? query.value(0).toInt() : 0;
}

// --- reader ------------------------------------------------------------------------------

ErrorCode WmDbManager::doQueryNoLock(std::nullptr_t, ApiBusinessRuleDataList& output)
{
    // Within one rule the resources come in the order they were saved (rowid).
    const auto linkSql = [](const RuleLinks& links)
    {
        // The sort by rule comes first because the merge walks rules and links side by side; rowid
        // settles just the order within one rule.
        return QStringLiteral(
            "SELECT businessrule_guid as id, resource_guid as parentId FROM %1 ORDER BY businessrule_guid, rowid")
            .arg(links.table.text());
    };
    QSqlQuery ruleQuery(connection());
    // Each result stays open until it is merged, so every statement needs a query object of its
    // own.
    QSqlQuery linkQueries[] = {QSqlQuery(connection()), QSqlQuery(connection())};
    static_assert(std::size(linkQueries) == std::size(kRuleLinks));
    if (!db::execAll({
            {&ruleQuery, QStringLiteral(
                "SELECT guid as id, event_type as eventType, event_condition as eventCondition, "
                "event_state as eventState, action_type as actionType, action_params as actionParams, "
                "aggregation_period as aggregationPeriod, disabled, comments as comment, schedule, system "
                "FROM vms_businessrule ORDER BY guid")},
            {&linkQueries[0], linkSql(kRuleLinks[0])},
            {&linkQueries[1], linkSql(kRuleLinks[1])}},
            Q_FUNC_INFO))
    {
        return ErrorCode::dbError;
    }

    // Collected in a list of its own: the output may already hold entries that would break the
    // guid order the merges need, and a failure leaves it untouched.
    ApiBusinessRuleDataList rules;
    WmSql::fetchAll<ApiBusinessRuleData>(&ruleQuery, &rules);
    for (size_t i = 0; i < std::size(kRuleLinks); ++i)
    {
        // Entry 0 fills eventResources and entry 1 actionResources. Links saved as A, then C come
        // back as A, C; a rule without links keeps an empty list.
        if (!mergeIdListData(&linkQueries[i], rules, kRuleLinks[i].list))
        {
            WM_WARNING(QStringLiteral("%1: resource links out of order").arg(QLatin1String(Q_FUNC_INFO)));
            return ErrorCode::dbError;
        }
    }
    appendAll(&output, std::move(rules));
    return ErrorCode::ok;
}

} // namespace ec2
