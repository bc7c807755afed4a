// Wm::SerializationFormat: the data formats of REST answers, transaction streams and
// peers, with their HTTP content types. The values travel (peer records, the "format"
// query item), so they never change. Pure functions; any thread.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QString>

namespace Wm {

enum SerializationFormat: int
{
    UnsupportedFormat = -1,
    JsonFormat = 0,
    UbjsonFormat = 1,
    CsvFormat = 3,
    XmlFormat = 4,
};

// "application/json", "application/ubjson", "text/csv", "application/xml"; empty for
// any other value.
QByteArray serializationFormatToHttpContentType(SerializationFormat format);

// Maps the media type before the first ';' (the whole value without one), compared
// without regard to case and not trimmed, so "application/json " is not JSON.
// UnsupportedFormat for anything else.
SerializationFormat serializationFormatFromHttpContentType(const QByteArray& contentType);

// Text form of the "format" query item: "json", "ubjson", "csv", "xml"; other values
// give their decimal number.
QString toString(SerializationFormat format);

// Reads the names above (any case) or a decimal number; false leaves *format unchanged.
bool fromString(const QString& text, SerializationFormat* format);

} // namespace Wm

Q_DECLARE_METATYPE(Wm::SerializationFormat)
