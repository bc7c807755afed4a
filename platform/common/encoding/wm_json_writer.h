// Compact JSON text written straight from the field declarations, without building Qt's
// JSON values first: the same bytes QJsonDocument's compact printing gives for the values
// the QJson codecs build (members in ascending key order, numbers as Qt prints them,
// Qt's string escaping, base64 byte arrays, braced ids, 64-bit integers as strings).
// Types whose QJson codec is a special form of their own (not marked kGenericForm) are
// written through that codec and Qt's values, so their text cannot drift from it.
//
// WmJsonWriter appends to a byte array it does not own; one writer per text, one thread.
// The per-type member orders are computed once (function-local statics) and then only
// read: any thread.
#pragma once

#include "wm_json.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstring>
#include <vector>

class WmJsonWriter
{
public:
    explicit WmJsonWriter(QByteArray* out): m_out(out) {}

    void writeRaw(const char* text, int size) { m_out->append(text, size); }
    void writeChar(char c) { m_out->append(c); }
    void writeNull() { writeRaw("null", 4); }
    void writeBool(bool value) { value ? writeRaw("true", 4) : writeRaw("false", 5); }
    void writeInt(qint64 value);
    // A JSON string of the decimal digits.
    void writeQuotedInt(qint64 value);
    void writeQuotedUInt(quint64 value);
    // As Qt prints a number: integral values below 2^64 in plain digits, others in the
    // shortest form that reads back, NaN and infinities as null.
    void writeDouble(double value);
    void writeString(const QString& text);
    // A member name or other text known to need no escaping.
    void writePlainString(const char* text);
    void writeBase64(const QByteArray& bytes);
    void writeUuid(const WmUuid& id);
    // Any Qt JSON value, as compact printing writes it.
    void writeValue(const QJsonValue& value);

private:
    QByteArray* m_out;
};

namespace WmJsonText {

template<class T, class Enable = void> struct Codec;

template<class T> inline void write(WmJsonWriter* w, const T& value) { Codec<T>::write(w, value); }

template<class T, class = void> struct HasGenericForm: std::false_type {};
template<class T> struct HasGenericForm<T, std::void_t<decltype(QJson::Codec<T>::kGenericForm)>>:
    std::bool_constant<QJson::Codec<T>::kGenericForm> {};

// A type with a JSON form of its own: printed from the value its QJson codec builds.
template<class T, class Enable> struct Codec
{
    static void write(WmJsonWriter* w, const T& value)
    {
        WmJsonContext context;
        QJsonValue json;
        QJson::Codec<T>::write(&context, value, &json);
        w->writeValue(json);
    }
};

// One member of an object being written: its name, its value and how to write it.
struct Member
{
    const char* name;
    const void* value;
    void (*write)(WmJsonWriter*, const void*);
};

template<class T>
void writeErased(WmJsonWriter* w, const void* value) { WmJsonText::write(w, *static_cast<const T*>(value)); }

// The members of one object in declaration order; a few dozen live on the stack.
class MemberList
{
public:
    template<class T>
    void add(const char* name, const T& value) { push(Member{name, &value, &writeErased<T>}); }

    int size() const { return m_size; }
    const Member* data() const { return m_size <= kInline ? m_inline : m_heap.data(); }

private:
    static constexpr int kInline = 48;

    void push(const Member& member);

    Member m_inline[kInline];
    std::vector<Member> m_heap;
    int m_size = 0;
};

// The order in which an object's members print: indices into the declaration order,
// ascending by name; of members that share a name only the last declared one (it is
// the one a QJsonObject keeps).
std::vector<int> memberOrder(const Member* members, int count);

// Writes the object. `Kind` names the object's shape: its members' names and count must
// be the same on every call with that Kind.
template<class Kind>
void writeObject(WmJsonWriter* w, const MemberList& members)
{
    static const std::vector<int> order = memberOrder(members.data(), members.size());
    const Member* all = members.data();
    w->writeChar('{');
    bool first = true;
    for (const int index: order)
    {
        if (!first)
            w->writeChar(',');
        first = false;
        w->writePlainString(all[index].name);
        w->writeChar(':');
        all[index].write(w, all[index].value);
    }
    w->writeChar('}');
}

template<class T>
void collectFields(const T& record, MemberList* members)
{
    wmForEachField(record, [members](const char* name, const auto& field) { members->add(name, field); });
}

// The scalars, lists and records of the QJson codecs that carry kGenericForm.
template<class T> struct Codec<T, std::enable_if_t<HasGenericForm<T>::value>>
{
    static void write(WmJsonWriter* w, const T& value)
    {
        if constexpr (std::is_same_v<T, bool>)
            w->writeBool(value);
        else if constexpr (std::is_same_v<T, qint32>)
            w->writeInt(value);
        else if constexpr (std::is_same_v<T, qint64>)
            w->writeQuotedInt(value);
        else if constexpr (std::is_same_v<T, quint64>)
            w->writeQuotedUInt(value);
        else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>)
            w->writeDouble(double(value));
        else if constexpr (std::is_same_v<T, QString>)
            w->writeString(value);
        else if constexpr (std::is_same_v<T, QByteArray>)
            w->writeBase64(value);
        else if constexpr (std::is_same_v<T, WmUuid>)
            w->writeUuid(value);
        else if constexpr (std::is_enum_v<T>)
            w->writeInt(qint32(value));
        else if constexpr (wmIsSequence<T>)
            writeSequence(w, value);
        else if constexpr (wmIsRecord<T>)
            writeRecord(w, value);
        else
            static_assert(sizeof(T) == 0, "a generic JSON form this writer does not know");
    }

    static void writeSequence(WmJsonWriter* w, const T& list)
    {
        using Element = typename WmListTraits<T>::Element;
        w->writeChar('[');
        bool first = true;
        for (const Element& element: list)
        {
            if (!first)
                w->writeChar(',');
            first = false;
            WmJsonText::write(w, element);
        }
        w->writeChar(']');
    }

    static void writeRecord(WmJsonWriter* w, const T& record)
    {
        MemberList members;
        collectFields(record, &members);
        writeObject<T>(w, members);
    }
};

// The compact JSON text of a value.
template<class T>
QByteArray serialized(const T& value)
{
    QByteArray text;
    text.reserve(256);
    WmJsonWriter writer(&text);
    write(&writer, value);
    return text;
}

} // namespace WmJsonText

namespace QJson {

// Compact JSON text of a value, written by WmJsonWriter (byte for byte what printing the
// QJsonValue of qtSerialized gives).
template<class T>
QByteArray serialized(const T& value)
{
    return WmJsonText::serialized(value);
}

} // namespace QJson
