// WmBusinessEventManager<QueryProcessorType>: event rules (a rule saved without an id is
// given a new one on the caller's rule), the reset to the default rules, and the fired
// actions, which go straight to the peers over the process's bus on either back end and
// always report 0.
//
// Ownership: made by its connection over the connection's query processor (not owned).
// Threading: any thread; see manager_framework.h for where handlers run.
#pragma once

#include "managers/manager_framework.h"
#include "managers/notification_managers.h"

#include "common/resource/wm_business_event_rule.h"

namespace ec2 {

template<class QueryProcessorType>
class WmBusinessEventManager: public WmBusinessEventNotificationManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    WmBusinessEventManager(QueryProcessorType* queryProcessor, const ResourceContext& context):
        WmBusinessEventNotificationManager(context), m_framework(queryProcessor)
    {
    }

    // The operation table: command, record, path, what the handler gets.

    int getBusinessRules(impl::TwoParamHandlerPtr<WmBusinessEventRuleList> handler) override
    {
        return m_framework.template query<ApiBusinessRuleDataList>(ApiCommand::getBusinessRules, nullptr, handler,
            [pool = m_context.pool](const ApiBusinessRuleDataList& records, WmBusinessEventRuleList* rules)
            {
                fromApiToResourceList(records, rules, pool);
            });
    }

    int save(const WmBusinessEventRulePtr& rule, impl::TwoParamHandlerPtr<WmBusinessEventRulePtr> handler) override
    {
        if (rule->id().isNull())
            rule->setId(WmUuid::createUuid());
        return m_framework.update(prepareTransaction(ApiCommand::saveBusinessRule, rule), handler, rule);
    }

    int deleteRule(WmUuid ruleId, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::removeBusinessRule, ruleId), handler);
    }

    int broadcastBusinessAction(const WmAbstractBusinessActionPtr& action, impl::OneParamHandlerPtr handler) override
    {
        return Framework::sendToBus(prepareTransaction(ApiCommand::broadcastBusinessAction, action), {}, handler);
    }

    int sendBusinessAction(const WmAbstractBusinessActionPtr& action, const WmUuid& dstPeer,
        impl::OneParamHandlerPtr handler) override
    {
        QSet<WmUuid> dstPeers;
        if (!dstPeer.isNull())
            dstPeers.insert(dstPeer);
        return Framework::sendToBus(prepareTransaction(ApiCommand::execBusinessAction, action), dstPeers, handler);
    }

    int resetBusinessRules(impl::OneParamHandlerPtr handler) override
    {
        ApiResetBusinessRuleData params;
        fromResourceListToApi(WmBusinessEventRule::getDefaultRules(), params.defaultRules);
        return m_framework.update(Framework::transaction(ApiCommand::resetBusinessRules, params), handler);
    }

    // --- transaction builders -----------------------------------------------------------

    static WmTransaction<ApiIdData> prepareTransaction(ApiCommand::Value command, const WmUuid& id)
    {
        return Framework::idTransaction(command, id);
    }
    static WmTransaction<ApiBusinessRuleData> prepareTransaction(ApiCommand::Value command,
        const WmBusinessEventRulePtr& rule)
    {
        return Framework::template converted<ApiBusinessRuleData>(command, rule);
    }
    static WmTransaction<ApiBusinessActionData> prepareTransaction(ApiCommand::Value command,
        const WmAbstractBusinessActionPtr& action)
    {
        return Framework::template converted<ApiBusinessActionData>(command, action);
    }

private:
    const Framework m_framework;
};

} // namespace ec2
