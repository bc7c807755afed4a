/*
 * Checks a system name rule by rule and stops at the first one broken, so the caller gets a single
 * reason; *reason is left untouched when the name is usable.
 */
#include "wm_system_name.h"

bool isUsableSystemName(const QString& name, QString* reason)
{
    const auto refuse = [reason](const QString& why)
        {
            if (reason)
                *reason = why;
            return false;
        };
    constexpr int kMaxLength = 255;
    if (name.isEmpty())
        return refuse(QStringLiteral("the system name is empty"));
    if (name.size() > kMaxLength)
        return refuse(QStringLiteral("the system name is longer than %1 characters").arg(kMaxLength));
    for (const QChar c: name)
    {
        if (c.category() == QChar::Other_Control)
            return refuse(QStringLiteral("the system name holds a control character"));
    }
    // front() and back() need a non-empty string, which the first check ensures.
    if (name.front().isSpace() || name.back().isSpace())
        return refuse(QStringLiteral("the system name begins or ends with a space"));
    return true;
}
