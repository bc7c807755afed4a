// UBJSON encodings of values and records. Every encodable type has
// serialize(value, writer), which appends one value and cannot fail, and
// deserialize(reader, target), which reads one value and returns true on success.
// A record is a plain array of its fields in declaration order; a reader of a field
// array keeps defaults for missing trailing fields and skips extra ones. Lists and sets
// are counted arrays. Special forms specialise WmUbjson::Codec<T>.
// Stateless; any thread, each call with its own writer or reader.
#pragma once

#include "wm_fields.h"
#include "wm_ubjson.h"
#include "common/identity/wm_uuid.h"

namespace WmUbjson {

using Writer = WmUbjsonWriter<QByteArray>;
using Reader = WmUbjsonReader<QByteArray>;

template<class T, class Enable = void>
struct Codec;

template<class T> inline void write(Writer* w, const T& value) { Codec<T>::write(w, value); }
template<class T> inline bool read(Reader* r, T* value) { return Codec<T>::read(r, value); }

#define WM_UBJSON_SCALAR(Type, Write, Read) \
    template<> struct Codec<Type> \
    { \
        static void write(Writer* w, const Type& v) { w->Write(v); } \
        static bool read(Reader* r, Type* v) { return r->Read(v); } \
    };

WM_UBJSON_SCALAR(bool, writeBool, readBool)
WM_UBJSON_SCALAR(qint8, writeInt8, readInt8)
WM_UBJSON_SCALAR(quint8, writeUInt8, readUInt8)
WM_UBJSON_SCALAR(qint16, writeInt16, readInt16)
WM_UBJSON_SCALAR(qint32, writeInt32, readInt32)
WM_UBJSON_SCALAR(qint64, writeInt64, readInt64)
WM_UBJSON_SCALAR(float, writeFloat, readFloat)
WM_UBJSON_SCALAR(double, writeDouble, readDouble)
WM_UBJSON_SCALAR(QString, writeUtf8String, readUtf8String)
WM_UBJSON_SCALAR(QByteArray, writeBinaryData, readBinaryData)
#undef WM_UBJSON_SCALAR

// UBJSON has no unsigned 64-bit marker: the bits travel as a signed 64-bit integer.
template<> struct Codec<quint64>
{
    static void write(Writer* w, const quint64& v) { w->writeInt64(qint64(v)); }
    static bool read(Reader* r, quint64* v)
    {
        qint64 bits = 0;
        if (!r->readInt64(&bits))
            return false;
        *v = quint64(bits);
        return true;
    }
};

template<> struct Codec<WmUuid>
{
    static void write(Writer* w, const WmUuid& v) { w->writeUuidBytes(reinterpret_cast<const char*>(v.data())); }
    static bool read(Reader* r, WmUuid* v)
    {
        char bytes[WmUuid::kSize];
        if (!r->readUuidBytes(bytes))
            return false;
        *v = WmUuid::fromRfc4122(bytes);
        return true;
    }
};

// Enumerations travel as signed 32-bit integers.
template<class T> struct Codec<T, std::enable_if_t<std::is_enum_v<T>>>
{
    static void write(Writer* w, const T& v) { w->writeInt32(qint32(v)); }
    static bool read(Reader* r, T* v)
    {
        qint32 value = 0;
        if (!r->readInt32(&value))
            return false;
        *v = T(value);
        return true;
    }
};

template<class T> struct Codec<T, std::enable_if_t<wmIsSequence<T>>>
{
    using Element = typename WmListTraits<T>::Element;

    static void write(Writer* w, const T& list)
    {
        w->writeArrayStart(int(list.size()));
        for (const Element& element: list)
            Codec<Element>::write(w, element);
        w->writeArrayEnd(); // a counted array writes no end byte
    }

    static bool read(Reader* r, T* list)
    {
        int count = 0;
        if (!r->readArrayStart(&count))
            return false;
        list->clear();
        // Every element takes at least one byte: never reserve past what remains.
        wmReserveClaimed(*list, std::min(count, r->bytesLeft()));
        while (!r->atContainerEnd())
        {
            if constexpr (wmIsList<T>)
            {
                // Read in place: a failed element fails the whole list anyway.
                list->emplace_back();
                if (!Codec<Element>::read(r, &list->back()))
                    return false;
            }
            else
            {
                Element element{};
                if (!Codec<Element>::read(r, &element))
                    return false;
                wmAppend(*list, std::move(element));
            }
        }
        return r->readArrayEnd();
    }
};

template<class T> struct Codec<T, std::enable_if_t<wmIsRecord<T>>>
{
    static void write(Writer* w, const T& record)
    {
        w->writeArrayStart();
        wmForEachField(record, [w](const char*, const auto& field) { WmUbjson::write(w, field); });
        w->writeArrayEnd();
    }

    static bool read(Reader* r, T* record)
    {
        if (!r->readArrayStart())
            return false;
        bool ok = true;
        bool ended = false;
        wmForEachField(*record,
            [&](const char*, auto& field)
            {
                if (!ok || ended)
                    return;
                if (r->atContainerEnd())
                    ended = true; // missing trailing fields keep their values
                else
                    ok = WmUbjson::read(r, &field);
            });
        if (!ok)
            return false;
        while (!r->atContainerEnd())
        {
            if (!r->skipValue())
                return false;
        }
        return r->readArrayEnd() && wmFieldsInRange(*record);
    }
};

template<class T>
QByteArray serialized(const T& value)
{
    QByteArray result;
    Writer writer(&result);
    write(&writer, value);
    return result;
}

template<class T>
T deserialized(const QByteArray& data, const T& defaultValue = T(), bool* ok = nullptr)
{
    T result = defaultValue;
    Reader reader(&data);
    const bool success = read(&reader, &result);
    if (ok)
        *ok = success;
    if (!success)
        return defaultValue;
    return result; // moved, not copied
}

} // namespace WmUbjson

template<class T>
inline void serialize(const T& value, WmUbjsonWriter<QByteArray>* writer) { WmUbjson::write(writer, value); }
template<class T>
inline bool deserialize(WmUbjsonReader<QByteArray>* reader, T* target) { return WmUbjson::read(reader, target); }
