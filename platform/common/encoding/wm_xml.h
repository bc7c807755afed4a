// XML encodings of values and records over QXmlStreamWriter: a record writes one
// element per field, named after the field, into the writer's current element (not an
// element of its own); a list writes one "element" per item. Booleans are true/false,
// ids their braced text, byte arrays base64. Any thread, one writer per document.
#pragma once

#include "wm_fields.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QXmlStreamWriter>

namespace WmXml {

template<class T, class Enable = void>
struct Codec;

template<class T> inline void write(const T& value, QXmlStreamWriter* w) { Codec<T>::write(value, w); }

#define WM_XML_SCALAR(Type, Text) \
    template<> struct Codec<Type> { static void write(const Type& v, QXmlStreamWriter* w) { w->writeCharacters(Text); } };
WM_XML_SCALAR(bool, v ? QStringLiteral("true") : QStringLiteral("false"))
WM_XML_SCALAR(qint32, QString::number(v))
WM_XML_SCALAR(qint64, QString::number(v))
WM_XML_SCALAR(quint64, QString::number(v))
WM_XML_SCALAR(double, QString::number(v, 'g', 17))
WM_XML_SCALAR(float, QString::number(double(v), 'g', 9))
WM_XML_SCALAR(QString, v)
WM_XML_SCALAR(QByteArray, QString::fromLatin1(v.toBase64()))
WM_XML_SCALAR(WmUuid, v.toString())
#undef WM_XML_SCALAR

template<class T> struct Codec<T, std::enable_if_t<std::is_enum_v<T>>>
{ static void write(const T& v, QXmlStreamWriter* w) { w->writeCharacters(QString::number(qint32(v))); } };

template<class T> struct Codec<T, std::enable_if_t<wmIsSequence<T>>>
{
    static void write(const T& list, QXmlStreamWriter* w)
    {
        for (const auto& element: list)
        {
            w->writeStartElement(QStringLiteral("element"));
            WmXml::write(element, w);
            w->writeEndElement();
        }
    }
};

template<class T> struct Codec<T, std::enable_if_t<wmIsRecord<T>>>
{
    static void write(const T& record, QXmlStreamWriter* w)
    {
        wmForEachField(record,
            [w](const char* name, const auto& field)
            {
                w->writeStartElement(QLatin1String(name));
                WmXml::write(field, w);
                w->writeEndElement();
            });
    }
};

// A whole document: the declaration, then `root` holding the value (a list gives one
// "element" per item).
template<class T>
QByteArray serialized(const T& value, const QString& root = QStringLiteral("reply"))
{
    QByteArray result;
    QXmlStreamWriter writer(&result);
    writer.writeStartDocument();
    writer.writeStartElement(root);
    write(value, &writer);
    writer.writeEndElement();
    writer.writeEndDocument();
    return result;
}

} // namespace WmXml

template<class T>
inline void serialize(const T& value, QXmlStreamWriter* writer) { WmXml::write(value, writer); }
