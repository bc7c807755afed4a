/*
 * Produces three Markdown sections of the REST reference: the records, the command numbers, and
 * the event and action types. While the header's templates walk a record's fields, they call the
 * helpers here for the type's name, an enumeration's numbers and a note on the field. The
 * catalogue's text only sorts and prints what was gathered by then, so records must be added
 * before it is asked for. The other two sections use no catalogue state and can be written in any
 * order.
 */
#include "rest_reference_records.h"

#include "common/api/api_globals.h"
#include "common/resource/wm_business_event_rule.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>

namespace ec2 {
namespace reference {
namespace {

// The number comes from the enumerator itself and only the name is typed by hand, so a renumbered
// enumerator prints correctly, while a renamed one needs its string changed too.
template<class E>
QString valueList(std::initializer_list<std::pair<E, const char*>> values)
{
    QStringList items;
    for (const auto& [value, name]: values)
        items << QStringLiteral("%1 %2").arg(qint32(value)).arg(QLatin1String(name));
    return items.join(QStringLiteral(", "));
}

} // namespace

// The catalogue keys its records by this name, so two record types that differ only in namespace
// would share one entry, and the second would not be described.
QString typeName(const std::type_info& type)
{
    int status = 0;
    // The demangler allocates its result with malloc, so it must be released with std::free and
    // not delete. If it fails, the mangled name is used instead.
    const std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled.get() : type.name());
    // For "ec2::ApiCameraData" the last "::" is at index 3, so the name starts at index 5. A name
    // without "::" is kept whole.
    const int colons = name.lastIndexOf(QLatin1String("::"));
    return colons < 0 ? name : name.mid(colons + 2);
}

// Each list is kept by hand: a new enumerator is missing from the reference until it is added
// here. An enumeration without a branch gives an empty string, which fieldText turns into plain
// "integer".
QString enumValues(const std::type_info& type)
{
    using namespace Wm;
    if (type == typeid(ResourceStatus))
    {
        return valueList<ResourceStatus>({{ResourceStatus::offline, "offline"},
            {ResourceStatus::unauthorized, "unauthorized"}, {ResourceStatus::online, "online"},
            {ResourceStatus::recording, "recording"}, {ResourceStatus::notDefined, "notDefined"}});
    }
    if (type == typeid(PeerType))
    {
        return valueList<PeerType>({{PeerType::server, "server"}, {PeerType::desktopClient, "desktopClient"},
            {PeerType::videowallClient, "videowallClient"}, {PeerType::mobileClient, "mobileClient"}});
    }
    if (type == typeid(RecordingType))
    {
        return valueList<RecordingType>({{RecordingType::always, "always"},
            {RecordingType::motionOnly, "motionOnly"}, {RecordingType::never, "never"},
            {RecordingType::motionAndLowQuality, "motionAndLowQuality"}});
    }
    if (type == typeid(MotionType))
    {
        return valueList<MotionType>({{MotionType::defaultType, "default"}, {MotionType::hardware, "hardware"},
            {MotionType::software, "software"}, {MotionType::none, "none"}});
    }
    if (type == typeid(StreamQuality))
    {
        return valueList<StreamQuality>({{StreamQuality::lowest, "lowest"}, {StreamQuality::low, "low"},
            {StreamQuality::normal, "normal"}, {StreamQuality::high, "high"}, {StreamQuality::highest, "highest"},
            {StreamQuality::preset, "preset"}, {StreamQuality::undefined, "undefined"}});
    }
    if (type == typeid(SecondStreamQuality))
    {
        return valueList<SecondStreamQuality>({{SecondStreamQuality::low, "low"},
            {SecondStreamQuality::medium, "medium"}, {SecondStreamQuality::high, "high"},
            {SecondStreamQuality::dontUse, "dontUse"}});
    }
    if (type == typeid(FailoverPriority))
    {
        return valueList<FailoverPriority>({{FailoverPriority::never, "never"}, {FailoverPriority::low, "low"},
            {FailoverPriority::medium, "medium"}, {FailoverPriority::high, "high"}});
    }
    return QString();
}

// Matches on the field's name alone, whatever record holds it. Each note begins with a space
// because it is appended directly to the type's text in the table cell.
QString fieldNote(const char* name)
{
    const QLatin1String field(name);
    if (field == QLatin1String("eventType") || field == QLatin1String("actionType"))
        return QStringLiteral(" (see Event and action types)");
    if (field == QLatin1String("permissions"))
        return QStringLiteral(" (a user's rights as client programs read them: stored and replicated as given; "
            "on the server only `isAdmin` grants rights)");
    if (field == QLatin1String("moduleId"))
        return QStringLiteral(" (the server's id, as `allowedPeers` names servers)");
    return QString();
}

} // namespace reference

QString RestRecordCatalogue::text() const
{
    // Sorts a copy, so the output does not depend on the order in which records were added. Names
    // are unique, so the field text never decides the order.
    std::vector<std::pair<QString, QString>> records = m_records;
    std::sort(records.begin(), records.end());
    QString text = QStringLiteral("## Records\n\n"
        "Every record the paths take or answer, and the records nested in them. JSON members are the "
        "field names; a field left out of a change keeps its default. Fields marked **bytes, base64** "
        "carry any bytes as standard base64 (`A-Z a-z 0-9 + /`, `=` padding optional); text that is not "
        "base64 makes the whole body fail (error 2).\n\n");
    for (const auto& [name, fields]: records)
    {
        text += QStringLiteral("### `%1`\n\n").arg(name);
        if (fields.isEmpty())
        {
            text += QStringLiteral("No fields: `{}`.\n\n");
            continue;
        }
        // Each row in the fields already ends with a newline; the extra one leaves the blank line
        // that ends the table before the next heading.
        text += QStringLiteral("| Field | JSON |\n|---|---|\n") + fields + QLatin1Char('\n');
    }
    return text;
}

QString commandNumbersText()
{
    QString text = QStringLiteral("## Command numbers\n\n"
        "The `command` of a transaction (in `getTransactionLog` rows, a string of digits) and the path "
        "segment of the commands served as paths.\n\n| Number | Command |\n|---|---|\n");
    // Walks the command table itself, so a command added there appears here without a change.
    for (const ApiCommand::NameEntry& entry: ApiCommand::COMMAND_NAMES)
        text += QStringLiteral("| %1 | `%2` |\n").arg(entry.code).arg(QLatin1String(entry.name));
    return text + QLatin1Char('\n');
}

QString eventAndActionTypesText()
{
    using Rule = WmBusinessEventRule;
    const std::pair<int, const char*> events[] = {
        {Rule::cameraDisconnectEvent, "cameraDisconnectEvent"}, {Rule::storageFailureEvent, "storageFailureEvent"},
        {Rule::networkIssueEvent, "networkIssueEvent"}, {Rule::cameraIpConflictEvent, "cameraIpConflictEvent"},
        {Rule::serverFailureEvent, "serverFailureEvent"}, {Rule::serverConflictEvent, "serverConflictEvent"},
        {Rule::serverStartEvent, "serverStartEvent"}, {Rule::licenseIssueEvent, "licenseIssueEvent"}};
    const std::pair<int, const char*> actions[] = {{Rule::sendMailAction, "sendMailAction"},
        {Rule::diagnosticsAction, "diagnosticsAction"}, {Rule::showPopupAction, "showPopupAction"}};
    QString text = QStringLiteral("## Event and action types\n\n"
        "`eventType` and `actionType` of event rules and actions are integers that the server stores and "
        "forwards without reading them; the default rules use these:\n\n| eventType | Event |\n|---|---|\n");
    for (const auto& [code, name]: events)
        text += QStringLiteral("| %1 | `%2` |\n").arg(code).arg(QLatin1String(name));
    // The leading newline ends the events table; without it this header would be read as another
    // of its rows.
    text += QStringLiteral("\n| actionType | Action |\n|---|---|\n");
    for (const auto& [code, name]: actions)
        text += QStringLiteral("| %1 | `%2` |\n").arg(code).arg(QLatin1String(name));
    return text + QLatin1Char('\n');
}

} // namespace ec2
