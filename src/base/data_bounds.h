// WmDataBounds: how much one record, one resource and one user may hold, so that the
// whole configuration stays within what a server sends a client in its initial data and
// what a full read holds. A real site never meets them; an administrator may move them in
// the settings (the keys below, in the settings file's [library] group).
//
// - maxRecordBytes: one record of a change as it travels (UBJSON), each item of a list
//   apart; stored files, database images and update packages are files, bounded by what
//   a change may carry.
// - maxParamBytes: the name and value of one resource parameter (UTF-8).
// - maxLayoutItems: the items of one layout; maxVideowallItems: the items, screens and
//   matrices of one video wall, and the items of each matrix.
// - maxParamsPerResource: the parameters stored for one resource (checked where the
//   change is applied, with what is stored).
// - maxUserStoredBytes: what the changes of one user who is not an administrator have
//   stored on this server, counted as those records travel (checked where the change is
//   applied).
// - maxAnswerBytesInMemory: what the large read answers written as they are read hold at
//   once in the whole process (rest/encoded_answer.h); a read that would go beyond ends
//   with 503 rather than wait.
//
// dataBoundReason checks the bounds a record shows by itself; REST updates and a client's
// changes ask it before anything runs. Value type and pure functions; any thread.
#pragma once

#include "common/api/api_records.h"
#include "common/encoding/wm_fields.h"
#include "common/encoding/wm_ubjson_serialization.h"

#include <QtCore/QString>

#include <type_traits>
#include <vector>

namespace ec2 {

namespace params {
extern const QString maxRecordBytes;       // "ecMaxRecordBytes"
extern const QString maxParamBytes;        // "ecMaxParamBytes"
extern const QString maxParamsPerResource; // "ecMaxParamsPerResource"
extern const QString maxLayoutItems;       // "ecMaxLayoutItems"
extern const QString maxVideowallItems;    // "ecMaxVideowallItems"
extern const QString maxUserStoredBytes;   // "ecMaxUserStoredBytes"
extern const QString maxAnswerBytesInMemory; // "ecMaxAnswerBytesInMemory"
} // namespace params

struct WmDataBounds
{
    static constexpr qint64 kDefaultMaxRecordBytes = 1024 * 1024;
    static constexpr qint64 kDefaultMaxParamBytes = 64 * 1024;
    static constexpr qint64 kDefaultMaxParamsPerResource = 1000;
    static constexpr qint64 kDefaultMaxLayoutItems = 1000;
    static constexpr qint64 kDefaultMaxVideowallItems = 1000;
    static constexpr qint64 kDefaultMaxUserStoredBytes = 16 * 1024 * 1024;
    static constexpr qint64 kDefaultMaxAnswerBytesInMemory = qint64(1024) * 1024 * 1024;
    // What a setting may raise a bound to: far beyond any site, short of arithmetic trouble.
    static constexpr qint64 kLargestBound = qint64(1) << 40;

    qint64 maxRecordBytes = kDefaultMaxRecordBytes;
    qint64 maxParamBytes = kDefaultMaxParamBytes;
    qint64 maxParamsPerResource = kDefaultMaxParamsPerResource;
    qint64 maxLayoutItems = kDefaultMaxLayoutItems;
    qint64 maxVideowallItems = kDefaultMaxVideowallItems;
    qint64 maxUserStoredBytes = kDefaultMaxUserStoredBytes;
    qint64 maxAnswerBytesInMemory = kDefaultMaxAnswerBytesInMemory;

    // The library's settings over the defaults (the defaults without settings). A value
    // that is no number from 1 to kLargestBound keeps the default.
    static WmDataBounds current();
    // Every settings key with its bound, for the readers of the settings file.
    static const std::vector<const QString*>& settingsKeys();
};

namespace detail {

QString recordBytesReason(qint64 bytes, qint64 bound);
QString paramBytesReason(qint64 bytes, qint64 bound);
QString itemCountReason(const char* holder, const char* items, qint64 count, qint64 bound, const QString& key);

// Files travel as records of their own, bounded by what one change may carry.
template<class T>
inline constexpr bool kIsFileRecord = std::is_same_v<T, ApiStoredFileData> || std::is_same_v<T, ApiDatabaseDumpData>
    || std::is_same_v<T, ApiUpdateUploadData>;

QString videowallReason(const ApiVideowallData& wall, const WmDataBounds& bounds);

} // namespace detail

// Empty when the record (each item of a list) keeps within the bounds it shows by itself;
// else one line naming the bound and its setting, without the record's content.
template<class T>
QString dataBoundReason(const T& record, const WmDataBounds& bounds)
{
    if constexpr (wmIsSequence<T>)
    {
        int index = 0;
        for (const auto& element: record)
        {
            if (const QString reason = dataBoundReason(element, bounds); !reason.isEmpty())
                return QStringLiteral("item %1: %2").arg(index).arg(reason);
            ++index;
        }
        return QString();
    }
    else if constexpr (wmIsRecord<T>)
    {
        if constexpr (std::is_base_of_v<ApiResourceParamData, T>)
        {
            const qint64 bytes = qint64(record.name.toUtf8().size()) + record.value.toUtf8().size();
            if (bytes > bounds.maxParamBytes)
                return detail::paramBytesReason(bytes, bounds.maxParamBytes);
        }
        if constexpr (std::is_same_v<T, ApiLayoutData>)
        {
            if (qint64(record.items.size()) > bounds.maxLayoutItems)
            {
                return detail::itemCountReason("a layout", "items", qint64(record.items.size()),
                    bounds.maxLayoutItems, params::maxLayoutItems);
            }
        }
        if constexpr (std::is_same_v<T, ApiVideowallData>)
        {
            if (const QString reason = detail::videowallReason(record, bounds); !reason.isEmpty())
                return reason;
        }
        if constexpr (!detail::kIsFileRecord<T>)
        {
            const qint64 bytes = WmUbjson::serialized(record).size();
            if (bytes > bounds.maxRecordBytes)
                return detail::recordBytesReason(bytes, bounds.maxRecordBytes);
        }
        return QString();
    }
    else
    {
        return QString();
    }
}

} // namespace ec2
