// RestRecordCatalogue: the "Records" part of the REST reference, written from the records'
// field declarations: every record a row takes or answers and every record nested in one
// (layout items, video-wall items, screens and matrices...), each field with its JSON form:
// which are ids, which are 64-bit integers written as strings, which byte arrays travel
// in base64, and the numbers of the enumerations. Also the tables of command numbers and
// of event and action types. Used only while the reference is written; one thread.
#pragma once

#include "transaction/transaction.h"

#include "common/encoding/wm_fields.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <set>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ec2 {

namespace reference {

template<class T, class = void> struct HasFields: std::false_type {};
template<class T>
struct HasFields<T, std::void_t<decltype(wmForEachField(std::declval<const T&>(), WmNoopFieldVisitor{}))>>:
    std::true_type {};

// The type's name without its namespace ("ec2::ApiCameraData" is "ApiCameraData").
QString typeName(const std::type_info& type);
// "0 offline, 1 unauthorized, ..." for the enumerations records hold; empty for others.
QString enumValues(const std::type_info& type);
// What the field's name adds to its type (event and action types refer to their table).
QString fieldNote(const char* name);

} // namespace reference

class RestRecordCatalogue
{
public:
    // Adds the record and the records nested in it; its name in backquotes.
    template<class T>
    QString add()
    {
        const QString name = reference::typeName(typeid(T));
        if (m_names.insert(name).second)
        {
            const size_t slot = m_records.size();
            m_records.emplace_back(name, QString());
            QString fields;
            wmForEachField(T{}, [&](const char* field, const auto& value)
            {
                using F = std::decay_t<decltype(value)>;
                fields += QStringLiteral("| `%1` | %2%3 |\n").arg(QLatin1String(field), fieldText<F>(),
                    reference::fieldNote(field));
            });
            m_records[slot].second = fields;
        }
        return QStringLiteral("`%1`").arg(name);
    }

    // The JSON form of a value of type F; records met on the way are added.
    template<class F>
    QString fieldText()
    {
        if constexpr (std::is_same_v<F, QString>)
            return QStringLiteral("text");
        else if constexpr (std::is_same_v<F, WmUuid>)
            return QStringLiteral("id, `{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}`");
        else if constexpr (std::is_same_v<F, bool>)
            return QStringLiteral("`true` or `false`");
        else if constexpr (std::is_same_v<F, qint32>)
            return QStringLiteral("integer");
        else if constexpr (std::is_same_v<F, qint64> || std::is_same_v<F, quint64>)
            return QStringLiteral("64-bit integer, a string of digits");
        else if constexpr (std::is_floating_point_v<F>)
            return QStringLiteral("number");
        else if constexpr (std::is_same_v<F, QByteArray>)
            return QStringLiteral("**bytes, base64**");
        else if constexpr (std::is_same_v<F, ApiCommand::Value>)
            return QStringLiteral("command number, a string of digits (see Command numbers)");
        else if constexpr (std::is_enum_v<F>)
        {
            const QString values = reference::enumValues(typeid(F));
            return values.isEmpty() ? QStringLiteral("integer") : QStringLiteral("integer: ") + values;
        }
        else if constexpr (wmIsSequence<F>)
            return QStringLiteral("list of ") + fieldText<typename WmListTraits<F>::Element>();
        else if constexpr (reference::HasFields<F>::value)
            return add<F>();
        else
            return QStringLiteral("text");
    }

    // "## Records": each record's fields in declaration order, a table per record.
    QString text() const;

private:
    std::set<QString> m_names;
    std::vector<std::pair<QString, QString>> m_records;
};

// "## Command numbers" and "## Event and action types", from the code's tables.
QString commandNumbersText();
QString eventAndActionTypesText();

} // namespace ec2
