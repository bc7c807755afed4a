/*
 * Turns column values back into ids, builds the text of failed-statement log lines and finds whole
 * placeholders in SQL text; `placeholderFields` relies on that search to choose which fields
 * `bind` gives a value.
 */
#include "wm_sql.h"

#include <cstring>

namespace WmSql {

void fromSqlValue(const QVariant& value, WmUuid* target)
{
    if (value.type() == QVariant::ByteArray)
    {
        *target = WmUuid::fromRfc4122(value.toByteArray());
        return;
    }
    *target = WmUuid::fromString(value.toString());
}

QString errorLine(const char* operation, const QString& error, const char* format)
{
    return format ? QString::fromLatin1(format).arg(QLatin1String(operation), error)
                  : QStringLiteral("%1 \"%2\"").arg(QLatin1String(operation), error);
}

bool hasPlaceholder(const QString& sql, const char* name)
{
    const QString placeholder = QLatin1Char(':') + QLatin1String(name);
    for (int from = 0;;)
    {
        const int at = sql.indexOf(placeholder, from);
        if (at < 0)
            return false;
        // For name `id`, a match inside `:id2` is followed by `2` and rejected; the search resumes
        // behind it and can still find a later `:id`.
        const int end = at + placeholder.size();
        if (end >= sql.size() || !(sql.at(end).isLetterOrNumber() || sql.at(end) == QLatin1Char('_')))
            return true;
        from = end;
    }
}

} // namespace WmSql
