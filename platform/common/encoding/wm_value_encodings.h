// Declares the special encodings of a value type (a map, a URL, a version) in the four
// codecs without including them, so that the headers of such types stay light. The type's
// one source file defines the eight functions (wm_text_encodings.h helps for types with a
// text form). Use the macro at global scope with the fully qualified type name, right
// after the type, before any encoding of it is instantiated. Stateless; any thread.
#pragma once

#include <QtCore/qglobal.h>

QT_FORWARD_DECLARE_CLASS(QByteArray)
QT_FORWARD_DECLARE_CLASS(QString)
QT_FORWARD_DECLARE_CLASS(QJsonValue)
QT_FORWARD_DECLARE_CLASS(QXmlStreamWriter)

template<class Output> class WmUbjsonWriter;
template<class Input> class WmUbjsonReader;
class WmJsonContext;
class WmCsvStreamWriter;

namespace WmUbjson { template<class T, class Enable> struct Codec; }
namespace QJson { template<class T, class Enable> struct Codec; }
namespace WmCsv { template<class T, class Enable> struct Codec; }
namespace WmXml { template<class T, class Enable> struct Codec; }

#define WM_DECLARE_SPECIAL_ENCODINGS(Type) \
    namespace WmUbjson { \
    template<> struct Codec<Type, void> \
    { \
        static void write(WmUbjsonWriter<QByteArray>* w, const Type& value); \
        static bool read(WmUbjsonReader<QByteArray>* r, Type* value); \
    }; \
    } \
    namespace QJson { \
    template<> struct Codec<Type, void> \
    { \
        static void write(WmJsonContext* ctx, const Type& value, QJsonValue* out); \
        static bool read(WmJsonContext* ctx, const QJsonValue& in, Type* value); \
    }; \
    } \
    namespace WmCsv { \
    template<> struct Codec<Type, void> \
    { \
        static void writeHeader(const QString& prefix, WmCsvStreamWriter* w); \
        static void write(const Type& value, WmCsvStreamWriter* w); \
    }; \
    } \
    namespace WmXml { \
    template<> struct Codec<Type, void> \
    { \
        static void write(const Type& value, QXmlStreamWriter* w); \
    }; \
    }
