// Defines the special encodings (wm_value_encodings.h) of a type that travels as one
// text in every format: a UTF-8 string in UBJSON, a JSON string, one CSV column, the text
// of its XML element. Include only from the source file that owns the type.
//
//     WM_DEFINE_TEXT_ENCODINGS(WmSoftwareVersion, value.toString(), WmSoftwareVersion::fromString)
//
// `toText` is an expression over `value`; `fromText` takes a QString and an out bool.
#pragma once

#include "wm_csv.h"
#include "wm_json.h"
#include "wm_ubjson_serialization.h"
#include "wm_xml.h"

#define WM_DEFINE_TEXT_ENCODINGS(Type, toText, fromText) \
    void WmUbjson::Codec<Type, void>::write(WmUbjsonWriter<QByteArray>* w, const Type& value) \
    { w->writeUtf8String(QString(toText)); } \
    bool WmUbjson::Codec<Type, void>::read(WmUbjsonReader<QByteArray>* r, Type* target) \
    { \
        QString text; \
        if (!r->readUtf8String(&text)) \
            return false; \
        bool ok = false; \
        const Type parsed = fromText(text, &ok); \
        if (ok) \
            *target = parsed; \
        return ok; \
    } \
    void QJson::Codec<Type, void>::write(WmJsonContext*, const Type& value, QJsonValue* out) \
    { *out = QString(toText); } \
    bool QJson::Codec<Type, void>::read(WmJsonContext*, const QJsonValue& in, Type* target) \
    { \
        if (!in.isString()) \
            return false; \
        bool ok = false; \
        const Type parsed = fromText(in.toString(), &ok); \
        if (ok) \
            *target = parsed; \
        return ok; \
    } \
    void WmCsv::Codec<Type, void>::writeHeader(const QString& prefix, WmCsvStreamWriter* w) \
    { w->writeField(prefix); } \
    void WmCsv::Codec<Type, void>::write(const Type& value, WmCsvStreamWriter* w) \
    { w->writeField(QString(toText)); } \
    void WmXml::Codec<Type, void>::write(const Type& value, QXmlStreamWriter* w) \
    { w->writeCharacters(QString(toText)); }
