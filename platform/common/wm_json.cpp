/*
 * Converts single JSON values to integers, bytes and ids, and whole values to and from text. Each
 * reader writes its target only after its checks have passed, so a refused value leaves what the
 * caller had there. `logFieldError` reports such a refusal, while `printed` and `parse` handle
 * complete documents.
 */
#include "wm_json.h"

#include "wm_log.h"

#include <cmath>

namespace QJson {

namespace {

// Quoted values are cut here: a hostile member must not flood the log.
constexpr int kMaxQuotedValue = 64;

} // namespace

bool readInt32(const QJsonValue& value, qint32* target)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // The negated form also refuses NaN, for which both comparisons are false. The check precedes
    // truncation, so 2147483647.5 is refused, while 7.9 is read as 7 and -7.9 as -7.
    if (!(d >= -2147483648.0 && d <= 2147483647.0))
        return false;
    *target = qint32(std::trunc(d));
    return true;
}

bool readInt32OrString(const QJsonValue& value, qint32* target)
{
    if (!value.isString())
        return readInt32(value, target);
    bool ok = false;
    const qint32 parsed = value.toString().toInt(&ok, 10);
    if (!ok)
        return false;
    *target = parsed;
    return true;
}

bool readInt64(const QJsonValue& value, qint64* target)
{
    if (value.isString())
    {
        // Text is parsed as an integer directly: a double holds integers exactly only up to 2^53,
        // so 9007199254740993 survives as a string but not as a double.
        bool ok = false;
        const qint64 parsed = value.toString().toLongLong(&ok, 10);
        if (!ok)
            return false;
        *target = parsed;
        return true;
    }
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // The upper bound is exclusive because 2^63 is exactly a double, while 2^63 - 1 is not and
    // rounds up to it; converting 2^63 to qint64 would overflow.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return false;
    *target = qint64(std::trunc(d));
    return true;
}

bool readUInt64(const QJsonValue& value, quint64* target)
{
    if (value.isString())
    {
        const QString text = value.toString();
        // Text with a leading sign is refused outright, `+5` included.
        if (text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+')))
            return false;
        bool ok = false;
        const quint64 parsed = text.toULongLong(&ok, 10);
        if (!ok)
            return false;
        *target = parsed;
        return true;
    }
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    if (!(d >= 0.0 && d < 18446744073709551616.0))
        return false;
    *target = quint64(std::trunc(d));
    return true;
}

void logFieldError(const QString& key, const QJsonValue& value)
{
    if (!WmLog::enabled(WmLog::MainChannel, WmLog::Critical))
        return;
    QString text = value.isString() ? value.toString() : QString();
    if (text.size() > kMaxQuotedValue)
        text = text.left(kMaxQuotedValue) + QStringLiteral("...");
    WmLog::write(WmLog::MainChannel, WmLog::Critical,
        QStringLiteral("Can't deserialize field \"%1\" from value \"%2\"").arg(key, text));
}

bool Codec<QByteArray>::read(WmJsonContext*, const QJsonValue& in, QByteArray* v)
{
    if (!in.isString())
        return false;
    const auto result = QByteArray::fromBase64Encoding(in.toString().toLatin1());
    if (!result)
        return false;
    *v = *result;
    return true;
}

bool Codec<WmUuid>::read(WmJsonContext*, const QJsonValue& in, WmUuid* v)
{
    if (!in.isString())
        return false;
    const QString text = in.toString();
    // Empty text means the default-constructed id and counts as success; other text that is not an
    // id fails.
    if (text.isEmpty())
    {
        *v = WmUuid();
        return true;
    }
    bool ok = false;
    const WmUuid id = WmUuid::fromStringSafe(text, &ok);
    if (!ok)
        return false;
    *v = id;
    return true;
}

QByteArray printed(const QJsonValue& value, bool indented)
{
    const auto format = indented ? QJsonDocument::Indented : QJsonDocument::Compact;
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(format);
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(format);
    // A bare scalar: print it as the single element of an array and cut the brackets.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // `indented` has no effect here. For `true` the text is `[true]`, 6 bytes, and mid(1, 4)
    // leaves `true`.
    return text.mid(1, text.size() - 2);
}

bool parse(const QByteArray& text, QJsonValue* value)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    *value = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    return true;
}

} // namespace QJson
