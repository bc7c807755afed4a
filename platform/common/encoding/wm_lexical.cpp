/*
 * Converts ids, serialization formats, booleans and integers to text and back, with one overload
 * pair per type. A reader assigns its target only once the text has proved valid, the format
 * reader by way of Wm::fromString, so a value preset by the caller survives a failure.
 */
#include "wm_lexical.h"

namespace WmLexical {

QString serialized(const WmUuid& value) { return value.toString(); }

bool deserialize(const QString& text, WmUuid* value)
{
    bool ok = false;
    const WmUuid id = WmUuid::fromStringSafe(text, &ok);
    if (!ok)
        return false;
    *value = id;
    return true;
}

QString serialized(Wm::SerializationFormat value) { return Wm::toString(value); }
bool deserialize(const QString& text, Wm::SerializationFormat* value) { return Wm::fromString(text, value); }

QString serialized(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

bool deserialize(const QString& text, bool* value)
{
    // The comparison is exact: "True" and " true" are refused.
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        *value = true;
    else if (text == QLatin1String("false") || text == QLatin1String("0"))
        *value = false;
    else
        return false;
    return true;
}

QString serialized(int value) { return QString::number(value); }

bool deserialize(const QString& text, int* value)
{
    bool ok = false;
    // Text outside the range of int also clears ok: "2147483648" fails here but is read by the
    // qint64 overload.
    const int result = text.toInt(&ok);
    if (ok)
        *value = result;
    return ok;
}

QString serialized(qint64 value) { return QString::number(value); }

bool deserialize(const QString& text, qint64* value)
{
    bool ok = false;
    const qint64 result = text.toLongLong(&ok);
    if (ok)
        *value = result;
    return ok;
}

} // namespace WmLexical
