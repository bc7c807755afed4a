/*
 * Builds a one-line text from a rule's stored record; a null rule gives an empty string, which
 * callers can use without a check.
 */
#include "wm_business_strings_helper.h"

namespace WmBusinessStringsHelper {

QString bruleDescriptionText(const WmBusinessEventRulePtr& rule)
{
    if (!rule)
        return QString();
    const ec2::ApiBusinessRuleData& data = rule->record();
    QString text = QStringLiteral("Event %1 -> action %2").arg(data.eventType).arg(data.actionType);
    if (!data.comment.isEmpty())
        text += QStringLiteral(" (%1)").arg(data.comment);
    return text;
}

} // namespace WmBusinessStringsHelper
