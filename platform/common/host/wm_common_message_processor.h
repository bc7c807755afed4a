// WmCommonMessageProcessor: the host's process-wide keeper of the event rules it runs.
// The library only looks rules up by id (audit descriptions of removed rules). Made by
// the host when it runs event rules; absent otherwise. Any thread.
#pragma once

#include "common/resource/wm_resource_objects.h"
#include "common/concurrency/singleton.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>

class WmCommonMessageProcessor: public Singleton<WmCommonMessageProcessor>
{
public:
    QMap<WmUuid, WmBusinessEventRulePtr> businessRules() const;
    void setBusinessRules(const QMap<WmUuid, WmBusinessEventRulePtr>& rules);

private:
    mutable QMutex m_mutex;
    QMap<WmUuid, WmBusinessEventRulePtr> m_rules;
};
