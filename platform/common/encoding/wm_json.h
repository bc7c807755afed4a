// JSON encodings of values and records over Qt's JSON values. The JSON context is
// handed down to every field writer and reader. Scalars: 32-bit integers are numbers,
// 64-bit integers strings of decimal digits, booleans booleans, ids their braced text,
// byte arrays base64 strings. A record is an object keyed by its field names; a member
// that is present but unreadable fails the read with a critical log line that quotes at
// most a short prefix of the value; a missing member keeps its value unless the record
// declares all its members required (WmJsonRequiredFields). A JSON null is never read as
// a number. Special forms specialise QJson::Codec<T>. The codecs of the generic forms carry
// kGenericForm: the direct writer (wm_json_writer.h) prints those itself and a special
// form through its codec. Any thread, one context per call.
#pragma once

#include "wm_fields.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

class WmJsonContext
{
public:
    WmJsonContext() = default;
};

// Records whose every member must be present (protocol envelopes and headers).
template<class T> struct WmJsonRequiredFields: std::false_type {};

namespace QJson {

template<class T, class Enable = void>
struct Codec;

template<class T> inline void write(WmJsonContext* ctx, const T& value, QJsonValue* out) { Codec<T>::write(ctx, value, out); }
template<class T> inline bool read(WmJsonContext* ctx, const QJsonValue& in, T* value) { return Codec<T>::read(ctx, in, value); }

// Scalar readers shared by the codecs and by special forms.
bool readInt32(const QJsonValue& value, qint32* target);      // number only, truncated, in range
bool readInt64(const QJsonValue& value, qint64* target);      // decimal string or number, in range
bool readUInt64(const QJsonValue& value, quint64* target);    // unsigned decimal string or number, in range
bool readInt32OrString(const QJsonValue& value, qint32* target); // also a decimal string
void logFieldError(const QString& key, const QJsonValue& value);

template<> struct Codec<bool>
{
    static constexpr bool kGenericForm = true;
    static void write(WmJsonContext*, bool v, QJsonValue* out) { *out = v; }
    static bool read(WmJsonContext*, const QJsonValue& in, bool* v)
    {
        if (!in.isBool())
            return false;
        *v = in.toBool();
        return true;
    }
};

template<> struct Codec<qint32>
{
    static constexpr bool kGenericForm = true;
    static void write(WmJsonContext*, qint32 v, QJsonValue* out) { *out = v; }
    static bool read(WmJsonContext*, const QJsonValue& in, qint32* v) { return readInt32(in, v); }
};

template<> struct Codec<qint64>
{
    static constexpr bool kGenericForm = true;
    static void write(WmJsonContext*, qint64 v, QJsonValue* out) { *out = QString::number(v); }
    static bool read(WmJsonContext*, const QJsonValue& in, qint64* v) { return readInt64(in, v); }
};

template<> struct Codec<quint64>
{
    static constexpr bool kGenericForm = true;
    static void write(WmJsonContext*, quint64 v, QJsonValue* out) { *out = QString::number(v); }
    static bool read(WmJsonContext*, const QJsonValue& in, quint64* v) { return readUInt64(in, v); }
};

template<> struct Codec<double>
{
    static constexpr bool kGenericForm = true;
    static void write(WmJsonContext*, double v, QJsonValue* out) { *out = v; }
    static bool read(WmJsonContext*, const QJsonValue& in, double* v)
    {
        if (!in.isDouble())
            return false;
        *v = in.toDouble();
        return true;
    }
};

template<> struct Codec<float>
{
    static constexpr bool kGenericForm = true;
    static void write(WmJsonContext*, float v, QJsonValue* out) { *out = double(v); }
    static bool read(WmJsonContext*, const QJsonValue& in, float* v)
    {
        if (!in.isDouble())
            return false;
        *v = float(in.toDouble());
        return true;
    }
};

template<> struct Codec<QString>
{
    static constexpr bool kGenericForm = true;
    static void write(WmJsonContext*, const QString& v, QJsonValue* out) { *out = v; }
    static bool read(WmJsonContext*, const QJsonValue& in, QString* v)
    {
        if (!in.isString())
            return false;
        *v = in.toString();
        return true;
    }
};

template<> struct Codec<QByteArray>
{
    static constexpr bool kGenericForm = true;
    static void write(WmJsonContext*, const QByteArray& v, QJsonValue* out) { *out = QString::fromLatin1(v.toBase64()); }
    static bool read(WmJsonContext*, const QJsonValue& in, QByteArray* v);
};

template<> struct Codec<WmUuid>
{
    static constexpr bool kGenericForm = true;
    static void write(WmJsonContext*, const WmUuid& v, QJsonValue* out) { *out = v.toString(); }
    static bool read(WmJsonContext*, const QJsonValue& in, WmUuid* v);
};

template<class T> struct Codec<T, std::enable_if_t<std::is_enum_v<T>>>
{
    static constexpr bool kGenericForm = true;
    static void write(WmJsonContext*, const T& v, QJsonValue* out) { *out = qint32(v); }
    static bool read(WmJsonContext*, const QJsonValue& in, T* v)
    {
        qint32 value = 0;
        if (!readInt32OrString(in, &value))
            return false;
        *v = T(value);
        return true;
    }
};

template<class T> struct Codec<T, std::enable_if_t<wmIsSequence<T>>>
{
    static constexpr bool kGenericForm = true;
    using Element = typename WmListTraits<T>::Element;

    static void write(WmJsonContext* ctx, const T& list, QJsonValue* out)
    {
        QJsonArray array;
        for (const Element& element: list)
        {
            QJsonValue value;
            Codec<Element>::write(ctx, element, &value);
            array.append(value);
        }
        *out = array;
    }

    static bool read(WmJsonContext* ctx, const QJsonValue& in, T* list)
    {
        if (!in.isArray())
            return false;
        const QJsonArray array = in.toArray();
        list->clear();
        wmReserveClaimed(*list, array.size());
        for (const QJsonValue& value: array)
        {
            Element element{};
            if (!Codec<Element>::read(ctx, value, &element))
                return false;
            wmAppend(*list, std::move(element));
        }
        return true;
    }
};

// Sets the member key of the object to the field's JSON.
template<class T>
void serialize(WmJsonContext* ctx, const T& field, const QString& key, QJsonObject* object)
{
    QJsonValue value;
    Codec<T>::write(ctx, field, &value);
    object->insert(key, value);
}

// The member read rule: absent gives `optional` (found false, nothing logged); present is
// read, and an unreadable required member logs the critical line.
template<class T>
bool deserialize(WmJsonContext* ctx, const QJsonObject& object, const QString& key, T* target,
    bool optional = false, bool* found = nullptr)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
    {
        if (found)
            *found = false;
        return optional;
    }
    if (found)
        *found = true;
    const bool ok = Codec<T>::read(ctx, it.value(), target);
    if (!ok && !optional)
        logFieldError(key, it.value());
    return optional || ok;
}

template<class T> struct Codec<T, std::enable_if_t<wmIsRecord<T>>>
{
    static constexpr bool kGenericForm = true;
    static void write(WmJsonContext* ctx, const T& record, QJsonValue* out)
    {
        QJsonObject object;
        wmForEachField(record,
            [&](const char* name, const auto& field) { QJson::serialize(ctx, field, QLatin1String(name), &object); });
        *out = object;
    }

    static bool read(WmJsonContext* ctx, const QJsonValue& in, T* record)
    {
        if (!in.isObject())
            return false;
        const QJsonObject object = in.toObject();
        bool ok = true;
        wmForEachField(*record,
            [&](const char* name, auto& field)
            {
                if (!ok)
                    return;
                // A missing member keeps its value unless all are required; a present
                // member must read.
                bool found = false;
                ok = QJson::deserialize(ctx, object, QLatin1String(name), &field, false, &found)
                    || (!found && !WmJsonRequiredFields<T>::value);
            });
        return ok && wmFieldsInRange(*record);
    }
};

template<class T>
void serialize(const T& value, QJsonValue* out)
{
    WmJsonContext ctx;
    write(&ctx, value, out);
}

template<class T>
bool deserialize(const QJsonValue& in, T* value)
{
    WmJsonContext ctx;
    return read(&ctx, in, value);
}

QByteArray printed(const QJsonValue& value, bool indented = false);

// Compact JSON text of a value printed through Qt's values: the reference the direct
// writer (QJson::serialized, wm_json_writer.h) matches byte for byte.
template<class T>
QByteArray qtSerialized(const T& value)
{
    QJsonValue json;
    serialize(value, &json);
    return printed(json);
}

// Parses the text (at most Qt's nesting limit deep). An object that repeats a key fails
// the parse: outside text goes through here, never straight to QJsonDocument::fromJson.
bool parse(const QByteArray& text, QJsonValue* value);

template<class T>
T deserialized(const QByteArray& text, const T& defaultValue = T(), bool* ok = nullptr)
{
    QJsonValue json;
    T result = defaultValue;
    const bool success = parse(text, &json) && deserialize(json, &result);
    if (ok)
        *ok = success;
    if (!success)
        return defaultValue;
    return result; // moved, not copied
}

} // namespace QJson

template<class T>
inline void serialize(WmJsonContext* ctx, const T& value, QJsonValue* out) { QJson::write(ctx, value, out); }
template<class T>
inline bool deserialize(WmJsonContext* ctx, const QJsonValue& in, T* target) { return QJson::read(ctx, in, target); }

// QJson::serialized, the compact text written without Qt's values.
#include "wm_json_writer.h"
