// WmLexical: the text forms of values in URL query items and HTTP headers. Writers and
// readers agree: what serialized() writes, deserialize() reads back. Readers answer
// false and leave the target unchanged on text they cannot read. Pure; any thread.
#pragma once

#include "wm_serialization_format.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QString>

namespace WmLexical {

inline QString serialized(const QString& value) { return value; }
inline bool deserialize(const QString& text, QString* value) { *value = text; return true; }

// The braced lower-case form; readers also take the form without braces.
QString serialized(const WmUuid& value);
bool deserialize(const QString& text, WmUuid* value);

// "json", "ubjson", "csv", "xml"; readers also take decimal numbers.
QString serialized(Wm::SerializationFormat value);
bool deserialize(const QString& text, Wm::SerializationFormat* value);

// "true" / "false"; readers also take "1" / "0".
QString serialized(bool value);
bool deserialize(const QString& text, bool* value);

QString serialized(int value);
bool deserialize(const QString& text, int* value);
QString serialized(qint64 value);
bool deserialize(const QString& text, qint64* value);

template<class T>
T deserialized(const QString& text, const T& defaultValue = T(), bool* ok = nullptr)
{
    T value = defaultValue;
    const bool success = deserialize(text, &value);
    if (ok)
        *ok = success;
    return success ? value : defaultValue;
}

} // namespace WmLexical
