/*
 * Turns the host's settings into a set of limits and words the refusal when a record goes over
 * one. current() starts from the defaults and lets readBound replace each field whose setting is
 * usable; the result is a snapshot, so a later change of settings shows only in the next call. The
 * functions in detail supply the text dataBoundReason returns, ending in the key to change, and an
 * empty string stands for "within bounds".
 */
#include "data_bounds.h"

#include "settings.h"

namespace ec2 {

namespace params {
const QString maxRecordBytes = QStringLiteral("ecMaxRecordBytes");
const QString maxParamBytes = QStringLiteral("ecMaxParamBytes");
const QString maxParamsPerResource = QStringLiteral("ecMaxParamsPerResource");
const QString maxLayoutItems = QStringLiteral("ecMaxLayoutItems");
const QString maxVideowallItems = QStringLiteral("ecMaxVideowallItems");
const QString maxUserStoredBytes = QStringLiteral("ecMaxUserStoredBytes");
const QString maxAnswerBytesInMemory = QStringLiteral("ecMaxAnswerBytesInMemory");
} // namespace params

namespace {

// Leaves *bound untouched unless the setting is usable, so the default the caller put there
// stands.
void readBound(const Settings* settings, const QString& key, qint64* bound)
{
    if (!settings)
        return;
    const QVariant value = settings->value(key);
    if (!value.isValid())
        return;
    bool ok = false;
    // Goes through text, so a number and a string holding one read alike: " 2000 " gives 2000,
    // while "64k" or a number too big for qint64 clears ok.
    const qint64 number = value.toString().trimmed().toLongLong(&ok);
    if (ok && number > 0 && number <= WmDataBounds::kLargestBound)
        *bound = number;
}

} // namespace

WmDataBounds WmDataBounds::current()
{
    WmDataBounds bounds;
    const Settings* settings = Settings::instance();
    readBound(settings, params::maxRecordBytes, &bounds.maxRecordBytes);
    readBound(settings, params::maxParamBytes, &bounds.maxParamBytes);
    readBound(settings, params::maxParamsPerResource, &bounds.maxParamsPerResource);
    readBound(settings, params::maxLayoutItems, &bounds.maxLayoutItems);
    readBound(settings, params::maxVideowallItems, &bounds.maxVideowallItems);
    readBound(settings, params::maxUserStoredBytes, &bounds.maxUserStoredBytes);
    readBound(settings, params::maxAnswerBytesInMemory, &bounds.maxAnswerBytesInMemory);
    return bounds;
}

// Points at the key objects above. A new bound needs an entry here as well as its readBound line
// in current().
const std::vector<const QString*>& WmDataBounds::settingsKeys()
{
    static const std::vector<const QString*> keys{&params::maxRecordBytes, &params::maxParamBytes,
        &params::maxParamsPerResource, &params::maxLayoutItems, &params::maxVideowallItems,
        &params::maxUserStoredBytes, &params::maxAnswerBytesInMemory};
    return keys;
}

namespace detail {

QString recordBytesReason(qint64 bytes, qint64 bound)
{
    return QStringLiteral("a record of %1 bytes is over the %2 bytes one record may take (%3)")
        .arg(bytes).arg(bound).arg(params::maxRecordBytes);
}

QString paramBytesReason(qint64 bytes, qint64 bound)
{
    return QStringLiteral("a parameter of %1 bytes (name and value) is over the %2 bytes one parameter may take (%3)")
        .arg(bytes).arg(bound).arg(params::maxParamBytes);
}

QString itemCountReason(const char* holder, const char* items, qint64 count, qint64 bound, const QString& key)
{
    // The arguments fill the markers in turn, and %3 stands twice: "a layout with 1200 items is
    // over the 1000 items one may hold (ecMaxLayoutItems)".
    return QStringLiteral("%1 with %2 %3 is over the %4 %3 one may hold (%5)")
        .arg(QLatin1String(holder)).arg(count).arg(QLatin1String(items)).arg(bound).arg(key);
}

QString videowallReason(const ApiVideowallData& wall, const WmDataBounds& bounds)
{
    // Each list is held against the bound by itself, not their sum: at 1000, a wall with 1000
    // items and 1000 screens passes, one with 1001 screens does not.
    const qint64 bound = bounds.maxVideowallItems;
    const auto over = [&](const char* holder, const char* items, size_t count)
        {
            return qint64(count) > bound
                ? itemCountReason(holder, items, qint64(count), bound, params::maxVideowallItems)
                : QString();
        };
    for (const QString& reason: {over("a video wall", "items", wall.items.size()),
        over("a video wall", "screens", wall.screens.size()), over("a video wall", "matrices", wall.matrices.size())})
    {
        if (!reason.isEmpty())
            return reason;
    }
    // Reached only when the number of matrices is itself within the bound, which also limits this
    // loop.
    for (const ApiVideowallMatrixData& matrix: wall.matrices)
    {
        if (const QString reason = over("a video wall matrix", "items", matrix.items.size()); !reason.isEmpty())
            return reason;
    }
    return QString();
}

} // namespace detail

} // namespace ec2
