/*
 * Maps serialization formats to HTTP content types and short names, and back, by scanning one
 * small table. Going from a format, both functions use find; going from text, each compares its
 * own column. A format added to the table is therefore known to all four functions at once.
 */
#include "wm_serialization_format.h"

namespace Wm {
namespace {

struct FormatInfo
{
    SerializationFormat format;
    const char* name;
    const char* contentType;
};

// One table drives both directions of both mappings.
constexpr FormatInfo kFormats[] = {
    {SerializationFormat::json, "json", "application/json"},
    {SerializationFormat::ubjson, "ubjson", "application/ubjson"},
    {SerializationFormat::csv, "csv", "text/csv"},
    {SerializationFormat::xml, "xml", "application/xml"},
};

// Null for a value outside the table; both callers handle that.
const FormatInfo* find(SerializationFormat format)
{
    for (const FormatInfo& info: kFormats)
    {
        if (info.format == format)
            return &info;
    }
    return nullptr;
}

} // namespace

QByteArray serializationFormatToHttpContentType(SerializationFormat format)
{
    const FormatInfo* info = find(format);
    return info ? QByteArray(info->contentType) : QByteArray();
}

SerializationFormat serializationFormatFromHttpContentType(const QByteArray& contentType)
{
    const int semicolon = contentType.indexOf(';');
    // Parameters are cut off: "text/csv; charset=utf-8" is compared as "text/csv".
    const QByteArray mediaType = semicolon < 0 ? contentType : contentType.left(semicolon);
    for (const FormatInfo& info: kFormats)
    {
        if (qstricmp(mediaType.constData(), info.contentType) == 0)
            return info.format;
    }
    return unsupportedSerializationFormat;
}

QString toString(SerializationFormat format)
{
    const FormatInfo* info = find(format);
    // The number keeps an unlisted value readable by fromString.
    return info ? QString::fromLatin1(info->name) : QString::number(int(format));
}

bool fromString(const QString& text, SerializationFormat* format)
{
    for (const FormatInfo& info: kFormats)
    {
        if (text.compare(QLatin1String(info.name), Qt::CaseInsensitive) == 0)
        {
            *format = info.format;
            return true;
        }
    }
    bool ok = false;
    // Any int is accepted, listed or not, so success does not mean that the format has a content
    // type.
    const int value = text.toInt(&ok);
    if (!ok)
        return false;
    *format = SerializationFormat(value);
    return true;
}

} // namespace Wm
