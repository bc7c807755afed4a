// Records of event rules (which event on which resources fires which action on which
// resources), of a fired action, and of the reset to the default rules. Value types; any
// thread.
#pragma once

#include "common/api/api_data.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace ec2 {

struct ApiBusinessRuleData: ApiIdData
{
    qint32 eventType = 0;
    std::vector<WmUuid> eventResources;
    QByteArray eventCondition;
    qint32 eventState = 0;
    qint32 actionType = 0;
    std::vector<WmUuid> actionResources;
    QByteArray actionParams;
    qint32 aggregationPeriod = 0; // seconds
    bool disabled = false;
    QString comment;
    QString schedule;
    bool system = false;
};
WM_DECLARE_FIELDS_DERIVED(ApiBusinessRuleData, ApiIdData,
    (eventType)(eventResources)(eventCondition)(eventState)(actionType)(actionResources)(actionParams)
    (aggregationPeriod)(disabled)(comment)(schedule)(system))
using ApiBusinessRuleDataList = std::vector<ApiBusinessRuleData>;

// The default rules that replace every stored rule.
struct ApiResetBusinessRuleData: ApiData
{
    ApiBusinessRuleDataList defaultRules;
};
WM_DECLARE_FIELDS_DERIVED(ApiResetBusinessRuleData, ApiData, (defaultRules))

// An action that a rule fired, sent to the peers that carry it out; never stored.
struct ApiBusinessActionData: ApiData
{
    qint32 actionType = 0;
    qint32 toggleState = 0;
    bool receivedFromRemoteHost = false;
    std::vector<WmUuid> resourceIds;
    QByteArray params;
    QByteArray runtimeParams;
    WmUuid ruleId;
    qint32 aggregationCount = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiBusinessActionData, ApiData,
    (actionType)(toggleState)(receivedFromRemoteHost)(resourceIds)(params)(runtimeParams)(ruleId)
    (aggregationCount))

} // namespace ec2
