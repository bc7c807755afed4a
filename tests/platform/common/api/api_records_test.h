// Shared by the record tests: a generic field filler, field and column names, a small CSV
// line parser, and the typed test pattern that every record type is run through (the
// instantiations are spread over several sources to keep each one quick to compile).
#pragma once

#include "common/api/api_records.h"
#include "common/encoding/wm_csv.h"
#include "common/encoding/wm_json.h"
#include "common/encoding/wm_ubjson_serialization.h"
#include "common/encoding/wm_xml.h"

#include "support/test_support.h"

#include <QtCore/QJsonArray>
#include <QtCore/QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>

namespace api_records_test {

using namespace ec2;

// Gives every field a value other than its default, and distinct values to fields of
// one type, so that a lost, swapped or truncated field shows. Texts carry the characters
// that CSV and XML must escape; 64-bit values lie beyond 32 bits (unsigned ones beyond
// the signed range); lists and sets get two elements.
class FieldFiller
{
public:
    template<class T>
    void operator()(const char*, T& field) { fill(field); }

    void fill(bool& v) { v = !v; }
    void fill(qint32& v) { v = 1000 + next(); }
    void fill(qint64& v) { v = 0x300000000LL + next(); }
    void fill(quint64& v) { v = 0xF000000000000000ULL + quint64(next()); }
    void fill(double& v) { v = 0.25 + next(); }
    void fill(QString& v) { v = QStringLiteral("text %1, \"quoted\" <b>&\r\nü").arg(next()); }
    void fill(QByteArray& v) { v = QByteArray("\0\xff,\"<", 5) + QByteArray::number(next()); }
    void fill(WmUuid& v) { v = WmUuid::createUuid(); }
    void fill(QUrl& v) { v = QUrl(QStringLiteral("http://user@127.0.0.1:%1/ec2/a%20b?x=1&y=2").arg(next())); }
    void fill(WmSoftwareVersion& v) { v = WmSoftwareVersion(2, 3, 1, next()); }

    void fill(WmTranState& state)
    {
        state[WmTranStateKey(WmUuid::createUuid(), WmUuid::createUuid())] = next();
        state[WmTranStateKey(WmUuid::createUuid(), WmUuid())] = next();
    }

    template<class E>
    std::enable_if_t<std::is_enum_v<E>> fill(E& v) { v = E(qint32(v) + 1); }

    template<class R>
    std::enable_if_t<wmIsRecord<R>> fill(R& record) { wmForEachField(record, *this); }

    template<class L>
    std::enable_if_t<wmIsSequence<L>> fill(L& list)
    {
        for (int i = 0; i < 2; ++i)
        {
            typename WmListTraits<L>::Element element{};
            fill(element);
            wmAppend(list, std::move(element));
        }
    }

private:
    int next() { return ++m_counter; }

    int m_counter = 0;
};

template<class T>
T filled()
{
    T record{};
    FieldFiller().fill(record);
    return record;
}

template<class T>
QStringList fieldNames()
{
    const T record{};
    QStringList names;
    wmForEachField(record, [&](const char* name, const auto&) { names << QLatin1String(name); });
    return names;
}

// The CSV columns of a record: nested records flattened with "." between the names,
// everything else (lists, states, URLs included) one column.
class ColumnNames
{
public:
    ColumnNames(const QString& prefix, QStringList* out): m_prefix(prefix), m_out(out) {}

    template<class F>
    void operator()(const char* name, const F&)
    {
        const QString column = m_prefix + QLatin1String(name);
        if constexpr (wmIsRecord<F>)
            wmForEachField(F{}, ColumnNames(column + QLatin1Char('.'), m_out));
        else
            m_out->append(column);
    }

private:
    QString m_prefix;
    QStringList* m_out;
};

// One CSV line from `pos` on: fields split at commas, quoted fields unquoted ("" is one
// quote; commas, CR and LF inside quotes are data). `pos` ends after the line's CR LF.
inline QStringList parseCsvLine(const QByteArray& csv, int* pos)
{
    QStringList fields;
    QByteArray field;
    bool quoted = false;
    for (int i = *pos; i < csv.size(); ++i)
    {
        const char c = csv[i];
        if (quoted)
        {
            if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"')
                field.append(csv[++i]);
            else if (c == '"')
                quoted = false;
            else
                field.append(c);
        }
        else if (c == '"')
        {
            quoted = true;
        }
        else if (c == ',')
        {
            fields << QString::fromUtf8(field);
            field.clear();
        }
        else if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n')
        {
            *pos = i + 2;
            fields << QString::fromUtf8(field);
            return fields;
        }
        else
        {
            field.append(c);
        }
    }
    *pos = csv.size();
    fields << QString::fromUtf8(field);
    return fields;
}

template<class T>
class ApiRecordTest: public ::testing::Test {};

TYPED_TEST_SUITE_P(ApiRecordTest);

TYPED_TEST_P(ApiRecordTest, RoundTripsThroughUbjson)
{
    const TypeParam record = filled<TypeParam>();
    ASSERT_NE(record, TypeParam());
    bool ok = false;
    EXPECT_EQ(WmUbjson::deserialized<TypeParam>(WmUbjson::serialized(record), TypeParam(), &ok), record);
    EXPECT_TRUE(ok);

    const std::vector<TypeParam> list{record, TypeParam()};
    ok = false;
    EXPECT_EQ(WmUbjson::deserialized<std::vector<TypeParam>>(WmUbjson::serialized(list), {}, &ok), list);
    EXPECT_TRUE(ok);
}

TYPED_TEST_P(ApiRecordTest, RoundTripsThroughJson)
{
    const TypeParam record = filled<TypeParam>();
    const QByteArray json = QJson::serialized(record);
    bool ok = false;
    EXPECT_EQ(QJson::deserialized<TypeParam>(json, TypeParam(), &ok), record) << json.constData();
    EXPECT_TRUE(ok);

    // One member per field, named after it.
    QJsonValue value;
    ASSERT_TRUE(QJson::parse(json, &value));
    QStringList keys = value.toObject().keys();
    QStringList names = fieldNames<TypeParam>();
    std::sort(keys.begin(), keys.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(keys, names);
}

TYPED_TEST_P(ApiRecordTest, TruncatedUbjsonFailsWithoutCrash)
{
    const QByteArray bytes = WmUbjson::serialized(filled<TypeParam>());
    for (int size = 0; size < bytes.size(); size += std::max(1, bytes.size() / 50))
    {
        bool ok = true;
        WmUbjson::deserialized<TypeParam>(bytes.left(size), TypeParam(), &ok);
        EXPECT_FALSE(ok) << size;
    }
}

TYPED_TEST_P(ApiRecordTest, CsvHasOneColumnPerFlattenedField)
{
    QStringList columns;
    wmForEachField(TypeParam{}, ColumnNames(QString(), &columns));

    const QByteArray csv = WmCsv::serialized(filled<TypeParam>());
    int pos = 0;
    EXPECT_EQ(parseCsvLine(csv, &pos), columns);
    EXPECT_EQ(parseCsvLine(csv, &pos).size(), columns.size()) << csv.constData();
    EXPECT_EQ(pos, csv.size());
}

TYPED_TEST_P(ApiRecordTest, XmlHasOneElementPerField)
{
    QXmlStreamReader reader(WmXml::serialized(filled<TypeParam>()));
    ASSERT_TRUE(reader.readNextStartElement());
    EXPECT_EQ(reader.name(), QLatin1String("reply"));
    QStringList elements;
    while (reader.readNextStartElement())
    {
        elements << reader.name().toString();
        reader.skipCurrentElement();
    }
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    EXPECT_EQ(elements, fieldNames<TypeParam>());
}

REGISTER_TYPED_TEST_SUITE_P(ApiRecordTest, RoundTripsThroughUbjson, RoundTripsThroughJson,
    TruncatedUbjsonFailsWithoutCrash, CsvHasOneColumnPerFlattenedField, XmlHasOneElementPerField);

} // namespace api_records_test
