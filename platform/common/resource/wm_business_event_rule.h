// WmBusinessEventRule: the host's event rule, filled from its record, and the event rules
// that every system starts with, as the host's rule model defines them: the system's own diagnostics rules and the rules added with the
// 4.3 defaults. Their ids are fixed (the same in every database), made like the ids of the
// first default rules: MD5 of the rule number (4 bytes, big-endian) and
// "DEFAULT_BUSINESS_RULES". Value type; any thread.
#pragma once

#include "common/api/api_business_rule_data.h"
#include "wm_record_object.h"

#include <vector>

class WmBusinessEventRule: public WmRecordObject<ec2::ApiBusinessRuleData>
{
public:
    WmBusinessEventRule() = default;

    // Event and action codes the default rules use.
    enum EventType
    {
        cameraDisconnectEvent = 3,
        storageFailureEvent = 4,
        networkIssueEvent = 5,
        cameraIpConflictEvent = 6,
        serverFailureEvent = 7,
        serverConflictEvent = 8,
        serverStartEvent = 9,
        licenseIssueEvent = 10,
    };
    enum ActionType
    {
        sendMailAction = 6,
        diagnosticsAction = 7,
        showPopupAction = 8,
    };

    // The id of default rule number `number`.
    static WmUuid defaultRuleId(int number);

    static std::vector<WmBusinessEventRule> getSystemRules();
    static std::vector<WmBusinessEventRule> getRulesUpd43();
    // The rules of a new system: the system rules, then those of the 4.3 defaults.
    static std::vector<WmBusinessEventRule> getDefaultRules();

    WmUuid id() const { return record().id; }
    void setId(const WmUuid& id)
    {
        ec2::ApiBusinessRuleData data = record();
        data.id = id;
        setRecord(data);
    }

    ec2::ApiBusinessRuleData toApiData() const { return record(); }

private:
    WmBusinessEventRule(int number, EventType event, ActionType action, int aggregationPeriod, bool system,
        const char* actionParams);
};
