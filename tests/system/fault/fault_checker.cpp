/*
 * Decides, from data already collected, whether servers agree and whether answered writes
 * survived. States are compared as text: normalisedJson() puts record lists in a stable order, and
 * stateDifferences() hands the tables and the log to listDifferences(), which splits unequal texts
 * into named lists and reports the items found on one side. lostWrites() works apart from these:
 * it groups writes by object and judges each final value by when the writes were sent and
 * answered. Nothing is kept between calls.
 */
#include "fault_checker.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>

#include <algorithm>

namespace test::fault {
namespace {

// A QJsonDocument holds an object or an array, so a plain value is wrapped: 5 becomes [5]. Object
// keys come out sorted, so equal records give equal text whatever order their members arrived in.
QByteArray compact(const QJsonValue& value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
}

QJsonArray sorted(const QJsonArray& array)
{
    std::vector<QJsonValue> items(array.begin(), array.end());
    std::sort(items.begin(), items.end(),
        [](const QJsonValue& a, const QJsonValue& b) { return compact(a) < compact(b); });
    QJsonArray result;
    for (const QJsonValue& item: items)
        result.append(item);
    return result;
}

// The lists of a normalised state by name: "" for a top-level array.
QMap<QString, QJsonArray> lists(const QByteArray& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    QMap<QString, QJsonArray> result;
    if (document.isArray())
        result.insert(QString(), document.array());
    // For a top-level array this object is empty and the loop adds nothing. A member that is not
    // an array becomes a list of one, so it is compared like the others; invalid JSON gives an
    // empty map.
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        result.insert(it.key(), it.value().isArray() ? it.value().toArray() : QJsonArray{it.value()});
    return result;
}

QSet<QByteArray> texts(const QJsonArray& array)
{
    QSet<QByteArray> result;
    for (const QJsonValue& item: array)
        result.insert(compact(item));
    return result;
}

void listDifferences(const QString& part, const QByteArray& left, const QByteArray& right, const QString& leftName,
    const QString& rightName, int limit, QStringList* out)
{
    if (left == right)
        return;
    const QMap<QString, QJsonArray> leftLists = lists(left);
    const QMap<QString, QJsonArray> rightLists = lists(right);
    QStringList names = leftLists.keys() + rightLists.keys();
    names.removeDuplicates();
    for (const QString& name: names)
    {
        const QSet<QByteArray> a = texts(leftLists.value(name));
        const QSet<QByteArray> b = texts(rightLists.value(name));
        const QString where = name.isEmpty() ? part : part + QLatin1Char('.') + name;
        int shown = 0;
        for (const auto& [items, other, owner]: {std::make_tuple(&a, &b, leftName), std::make_tuple(&b, &a, rightName)})
        {
            for (const QByteArray& item: *items)
            {
                // shown rises just for items the other side lacks, and both directions draw on it:
                // with a limit of 5 and 4 items only on the left, one from the right is still
                // listed. It starts again for the next named list.
                if (other->contains(item) || shown++ >= limit)
                    continue;
                out->append(QStringLiteral("%1 only on %2: %3").arg(where, owner, QString::fromUtf8(item)));
            }
        }
    }
    // Reached with nothing listed when the texts differ but their sets of items do not, as with
    // another order, a repeated item or invalid JSON.
    if (out->isEmpty())
        out->append(QStringLiteral("%1 differ in order or form").arg(part));
}

QString describe(const WriteRecord& write)
{
    return write.answeredMs < 0 ? QStringLiteral("'%1' (sent at %2 ms, not answered)").arg(write.value).arg(write.sentMs)
        : QStringLiteral("'%1' (sent at %2 ms, answered at %3 ms)").arg(write.value).arg(write.sentMs)
            .arg(write.answeredMs);
}

} // namespace

QByteArray normalisedJson(const QByteArray& json)
{
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return json;
    if (document.isArray())
        return QJsonDocument(sorted(document.array())).toJson(QJsonDocument::Compact);
    QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it)
    {
        // Arrays nested inside records keep their order, so a difference there still counts.
        if (it.value().isArray())
            it.value() = sorted(it.value().toArray());
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QStringList stateDifferences(const QString& leftName, const ServerState& left, const QString& rightName,
    const ServerState& right, int limit)
{
    QStringList result;
    // The tables and the log get separate lists because listDifferences() takes an empty one to
    // mean nothing was found; in a shared list, differing tables would suppress the closing line
    // for the log.
    QStringList tables;
    listDifferences(QStringLiteral("tables"), left.tables, right.tables, leftName, rightName, limit, &tables);
    QStringList log;
    listDifferences(QStringLiteral("log"), left.log, right.log, leftName, rightName, limit, &log);
    return tables + log;
}

QStringList lostWrites(const std::vector<WriteRecord>& writes, const QMap<QString, QString>& finalValues,
    int* checked)
{
    QMap<QString, std::vector<const WriteRecord*>> byObject;
    for (const WriteRecord& write: writes)
        byObject[write.object].push_back(&write);
    QStringList result;
    *checked = 0;
    for (auto it = byObject.begin(); it != byObject.end(); ++it)
    {
        const std::vector<const WriteRecord*>& objectWrites = it.value();
        const WriteRecord* lastAnswered = nullptr;
        for (const WriteRecord* write: objectWrites)
        {
            if (write->answeredMs < 0)
                continue;
            ++*checked;
            if (!lastAnswered || write->sentMs > lastAnswered->sentMs)
                lastAnswered = write;
        }
        // Without an answered write there is nothing to lose, so the object's final value is not
        // looked at.
        if (!lastAnswered)
            continue;
        if (!finalValues.contains(it.key()))
        {
            result.append(QStringLiteral("%1: gone; the last answered write was %2")
                .arg(it.key(), describe(*lastAnswered)));
            continue;
        }
        const QString value = finalValues.value(it.key());
        // Finds the write by its value, the first match if several share it, so the writes to one
        // object need distinct values.
        const auto winner = std::find_if(objectWrites.begin(), objectWrites.end(),
            [&](const WriteRecord* write) { return write->value == value; });
        if (winner == objectWrites.end())
        {
            result.append(QStringLiteral("%1: ends as '%2', which no writer wrote").arg(it.key(), value));
            continue;
        }
        // The answered write sent last is the one most plainly after the winner.
        if ((*winner)->answeredMs >= 0 && lastAnswered->sentMs > (*winner)->answeredMs + kClockAgreementMs)
        {
            // A winner answered at 1000 ms is accepted against a write sent at 1100 and reported
            // against one sent at 1101. An unanswered winner is not reported, as it may have taken
            // effect late.
            result.append(QStringLiteral("%1: ends as %2, which lost the later %3").arg(it.key(), describe(**winner),
                describe(*lastAnswered)));
        }
    }
    return result;
}

} // namespace test::fault
