/*
 * Builds the event rules a new system starts with. Each table row goes through the private
 * constructor, which turns the rule number into a fixed id and fills a whole record from the row.
 * getDefaultRules joins the two tables.
 */
#include "wm_business_event_rule.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QtEndian>

WmUuid WmBusinessEventRule::defaultRuleId(int number)
{
    char bytes[4];
    // Written big-endian on every platform, so the hash, and with it the id, does not depend on
    // the host's byte order: 13 becomes 00 00 00 0d and 10021 becomes 00 00 27 25.
    qToBigEndian<qint32>(number, bytes);
    return WmUuid::fromRfc4122(QCryptographicHash::hash(
        QByteArray(bytes, 4) + QByteArray("DEFAULT_BUSINESS_RULES"), QCryptographicHash::Md5));
}

WmBusinessEventRule::WmBusinessEventRule(int number, EventType event, ActionType action, int aggregationPeriod,
    bool system, const char* actionParams)
{
    ec2::ApiBusinessRuleData data;
    data.id = defaultRuleId(number);
    data.eventType = event;
    data.eventCondition = "{}";
    data.actionType = action;
    data.actionParams = actionParams;
    data.aggregationPeriod = aggregationPeriod;
    data.system = system;
    setRecord(data);
}

// The first column feeds the id, so changing a number gives the rule a different id, while the
// other columns can change without touching it.
std::vector<WmBusinessEventRule> WmBusinessEventRule::getSystemRules()
{
    // The diagnostics record of every failure event; they take the places (and so the ids)
    // of the first generation's diagnostics rules.
    return {
        {13, cameraDisconnectEvent, diagnosticsAction, 0, true, "{}"},
        {14, storageFailureEvent, diagnosticsAction, 0, true, "{}"},
        {15, networkIssueEvent, diagnosticsAction, 0, true, "{}"},
        {16, cameraIpConflictEvent, diagnosticsAction, 0, true, "{}"},
        {17, serverFailureEvent, diagnosticsAction, 0, true, "{}"},
        {18, serverConflictEvent, diagnosticsAction, 0, true, "{}"},
        {19, serverStartEvent, diagnosticsAction, 0, true, "{}"},
        {10021, licenseIssueEvent, diagnosticsAction, 30, true, "{}"},
    };
}

std::vector<WmBusinessEventRule> WmBusinessEventRule::getRulesUpd43()
{
    // Unlike the diagnostics rules, these have the system flag false.
    return {
        {10024, serverStartEvent, showPopupAction, 30, false, "{\"userGroup\":0}"},
        {10025, serverConflictEvent, showPopupAction, 30, false, "{\"userGroup\":0}"},
    };
}

std::vector<WmBusinessEventRule> WmBusinessEventRule::getDefaultRules()
{
    std::vector<WmBusinessEventRule> rules = getSystemRules();
    const std::vector<WmBusinessEventRule> upd43 = getRulesUpd43();
    rules.insert(rules.end(), upd43.begin(), upd43.end());
    return rules;
}
