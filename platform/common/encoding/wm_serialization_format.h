// The HTTP content types and the "format" text forms of Wm::SerializationFormat (the
// enumeration itself is in api/api_globals.h). Pure functions; any thread.
#pragma once

#include "common/api/api_globals.h"

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QString>

namespace Wm {

// What the content-type mapping answers for a content type of no known format.
constexpr SerializationFormat unsupportedSerializationFormat = SerializationFormat(-1);

// "application/json", "application/ubjson", "text/csv", "application/xml"; empty for
// any other value.
QByteArray serializationFormatToHttpContentType(SerializationFormat format);

// Maps the media type before the first ';' (the whole value without one), compared
// without regard to case and not trimmed, so "application/json " is not JSON.
// unsupportedSerializationFormat for anything else.
SerializationFormat serializationFormatFromHttpContentType(const QByteArray& contentType);

// Text form of the "format" query item: "json", "ubjson", "csv", "xml"; other values
// give their decimal number.
QString toString(SerializationFormat format);

// Reads the names above (any case) or a decimal number; false leaves *format unchanged.
bool fromString(const QString& text, SerializationFormat* format);

} // namespace Wm

Q_DECLARE_METATYPE(Wm::SerializationFormat)
