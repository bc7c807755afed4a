// CSV encodings of values and records. A record is written as its fields flattened
// (nested records contribute their own fields), separated by commas; a list field is
// one field holding its compact JSON. The header line of a document names every column,
// nested names joined with "."; a record's own header writer (serialize_header) names
// only its top-level fields. Lines end with CR LF. Fields are quoted only when their text
// holds a comma, a double quote, CR or LF. Any thread, one writer per document.
#pragma once

#include "wm_fields.h"
#include "wm_json.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

class WmCsvStreamWriter
{
public:
    explicit WmCsvStreamWriter(QByteArray* out): m_out(out) {}

    // Appends one field, preceded by a comma unless it starts the line.
    void writeField(const QByteArray& utf8);
    void writeField(const QString& text) { writeField(text.toUtf8()); }
    void writeEndline();

private:
    QByteArray* m_out;
    bool m_lineStarted = false;
};

namespace WmCsv {

template<class T, class Enable = void>
struct Codec;

template<class T> inline void write(const T& value, WmCsvStreamWriter* w) { Codec<T>::write(value, w); }
template<class T> inline void writeHeader(const QString& prefix, WmCsvStreamWriter* w) { Codec<T>::writeHeader(prefix, w); }

template<class T> struct ScalarCodec
{
    static void writeHeader(const QString& prefix, WmCsvStreamWriter* w) { w->writeField(prefix); }
};

template<> struct Codec<bool>: ScalarCodec<bool>
{ static void write(bool v, WmCsvStreamWriter* w) { w->writeField(QByteArray(v ? "true" : "false")); } };
template<> struct Codec<qint32>: ScalarCodec<qint32>
{ static void write(qint32 v, WmCsvStreamWriter* w) { w->writeField(QByteArray::number(v)); } };
template<> struct Codec<qint64>: ScalarCodec<qint64>
{ static void write(qint64 v, WmCsvStreamWriter* w) { w->writeField(QByteArray::number(v)); } };
template<> struct Codec<quint64>: ScalarCodec<quint64>
{ static void write(quint64 v, WmCsvStreamWriter* w) { w->writeField(QByteArray::number(v)); } };
template<> struct Codec<double>: ScalarCodec<double>
{ static void write(double v, WmCsvStreamWriter* w) { w->writeField(QByteArray::number(v, 'g', 17)); } };
template<> struct Codec<float>: ScalarCodec<float>
{ static void write(float v, WmCsvStreamWriter* w) { w->writeField(QByteArray::number(double(v), 'g', 9)); } };
template<> struct Codec<QString>: ScalarCodec<QString>
{ static void write(const QString& v, WmCsvStreamWriter* w) { w->writeField(v); } };
template<> struct Codec<QByteArray>: ScalarCodec<QByteArray>
{ static void write(const QByteArray& v, WmCsvStreamWriter* w) { w->writeField(v.toBase64()); } };
template<> struct Codec<WmUuid>: ScalarCodec<WmUuid>
{ static void write(const WmUuid& v, WmCsvStreamWriter* w) { w->writeField(v.toByteArray()); } };

template<class T> struct Codec<T, std::enable_if_t<std::is_enum_v<T>>>: ScalarCodec<T>
{ static void write(const T& v, WmCsvStreamWriter* w) { w->writeField(QByteArray::number(qint32(v))); } };

template<class T> struct Codec<T, std::enable_if_t<wmIsSequence<T>>>: ScalarCodec<T>
{ static void write(const T& v, WmCsvStreamWriter* w) { w->writeField(QJson::serialized(v)); } };

template<class T> struct Codec<T, std::enable_if_t<wmIsRecord<T>>>
{
    static void writeHeader(const QString& prefix, WmCsvStreamWriter* w)
    {
        const T record{};
        wmForEachField(record,
            [&](const char* name, const auto& field)
            {
                using Field = std::decay_t<decltype(field)>;
                const QString column = prefix + QLatin1String(name);
                Codec<Field>::writeHeader(wmIsRecord<Field> ? column + QLatin1Char('.') : column, w);
            });
    }

    static void write(const T& record, WmCsvStreamWriter* w)
    {
        wmForEachField(record, [w](const char*, const auto& field) { WmCsv::write(field, w); });
    }
};

// The header line, then one line per element; a single record gives a single line.
template<class T>
QByteArray serialized(const T& value)
{
    QByteArray result;
    WmCsvStreamWriter writer(&result);
    if constexpr (wmIsSequence<T>)
    {
        using Element = typename WmListTraits<T>::Element;
        writeHeader<Element>(QString(), &writer);
        writer.writeEndline();
        for (const Element& element: value)
        {
            write(element, &writer);
            writer.writeEndline();
        }
    }
    else
    {
        writeHeader<T>(QString(), &writer);
        writer.writeEndline();
        write(value, &writer);
        writer.writeEndline();
    }
    return result;
}

} // namespace WmCsv

namespace WmCsv {

// A record's own header: the prefix followed by each of its field names, a nested record
// named as one column; a value that is no record writes the prefix alone.
template<class T>
void writeFieldNames(const QString& prefix, WmCsvStreamWriter* w)
{
    if constexpr (wmIsRecord<T>)
    {
        const T record{};
        wmForEachField(record, [&](const char* name, const auto&) { w->writeField(prefix + QLatin1String(name)); });
    }
    else
    {
        w->writeField(prefix);
    }
}

} // namespace WmCsv

template<class T>
inline void serialize(const T& value, WmCsvStreamWriter* writer) { WmCsv::write(value, writer); }
// The record's header writer (its top-level field names); a document's header line names
// every column (WmCsv::writeHeader).
template<class T>
inline void serialize_header(const QString& prefix, WmCsvStreamWriter* writer, const T*) { WmCsv::writeFieldNames<T>(prefix, writer); }
