// What a change may not carry although it decodes, whether it comes as a REST update or
// from a client over its transaction connection (one check for both): the null id where
// the record names the object it changes (a resource, a status, a set of attributes, a
// client's entry, an id to remove) and a bookmark tag without a name. Such a record
// would be stored as junk or fail deep in the database; the update handler answers it
// like a body that does not decode (200 with error 2), a client's change is dropped with
// a warning, and nothing is changed. Pure functions; any thread.
#pragma once

#include "transaction/transaction.h"

#include "common/api/api_records.h"
#include "common/encoding/wm_fields.h"

#include <QtCore/QString>

#include <type_traits>

namespace ec2 {

namespace detail {
QString nullIdReason(const char* field);
QString emptyTagReason();
} // namespace detail

// Empty when the record may be applied; else one line saying what is wrong, without the
// record's content.
template<class T>
QString badInputReason(ApiCommand::Value command, const T& record)
{
    if constexpr (wmIsSequence<T>)
    {
        int index = 0;
        for (const auto& element: record)
        {
            if (const QString reason = badInputReason(command, element); !reason.isEmpty())
                return QStringLiteral("item %1: %2").arg(index).arg(reason);
            ++index;
        }
        return QString();
    }
    else if constexpr (std::is_base_of_v<ApiResourceData, T> || std::is_same_v<T, ApiResourceStatusData>
        || std::is_same_v<T, ApiClientInfoData> || std::is_same_v<T, ApiBusinessRuleData>)
    {
        return record.id.isNull() ? detail::nullIdReason("id") : QString();
    }
    else if constexpr (std::is_same_v<T, ApiIdData>)
    {
        // The null id chooses no primary time server; every other command removes by id.
        if (command == ApiCommand::forcePrimaryTimeServer)
            return QString();
        return record.id.isNull() ? detail::nullIdReason("id") : QString();
    }
    else if constexpr (std::is_same_v<T, ApiCameraAttributesData>)
    {
        return record.cameraID.isNull() ? detail::nullIdReason("cameraID") : QString();
    }
    else if constexpr (std::is_same_v<T, ApiStreamHubUserAttributesData>)
    {
        return record.serverID.isNull() ? detail::nullIdReason("serverID") : QString();
    }
    else if constexpr (std::is_same_v<T, ApiCameraBookmarkTagData>)
    {
        return record.name.isEmpty() ? detail::emptyTagReason() : QString();
    }
    else
    {
        return QString();
    }
}

} // namespace ec2
