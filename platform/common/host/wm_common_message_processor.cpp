/*
 * Guards one rule map with a mutex; readers get a copy that later replacements leave unchanged.
 */
#include "wm_common_message_processor.h"

QMap<WmUuid, WmBusinessEventRulePtr> WmCommonMessageProcessor::businessRules() const
{
    QMutexLocker lock(&m_mutex);
    return m_rules;
}

void WmCommonMessageProcessor::setBusinessRules(const QMap<WmUuid, WmBusinessEventRulePtr>& rules)
{
    QMutexLocker lock(&m_mutex);
    m_rules = rules;
}
