// WmBusinessStringsHelper: human-readable texts of event rules, for audit records and the
// host's user interface. Pure; any thread.
#pragma once

#include "common/resource/wm_resource_objects.h"

#include <QtCore/QString>

namespace WmBusinessStringsHelper {

// "Event <event type> -> action <action type>", with " (<comment>)" when the rule has one.
QString bruleDescriptionText(const WmBusinessEventRulePtr& rule);

} // namespace WmBusinessStringsHelper
