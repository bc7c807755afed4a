// The initial data of a desktop or video-wall client in transactions that each fit what
// the client reads from its server (WmTransactionTransport::peerReadsBytes). A system
// that fits goes as one getFullInfo, as always. A larger one goes as one getFullInfo that
// holds, of each of its lists in order, as many records as fit (all of its resource
// types), followed by the rest of each list as the changes a client receives anyway: the
// list command of the kind where peers deliver one (saveCameras, saveLayouts and the
// attribute lists) in batches that fit, else one save per record (setResourceParam,
// saveStorage, saveUser, ...: the lists of those are no transactions peers take). A client
// so learns the whole system, the records that did not fit through the same signals a
// later change gives.
//
// The sizes are those of the peer's format (UBJSON or JSON), measured record by record;
// a record that alone is larger than a transaction may be (none the bounds of
// data_bounds.h let through) is left out with a warning. Pure functions over their
// arguments; the caller's thread.
#pragma once

#include "transaction/transaction.h"

#include "common/api/api_full_info_data.h"
#include "common/encoding/wm_json.h"
#include "common/encoding/wm_serialization_format.h"
#include "common/encoding/wm_ubjson_serialization.h"

#include <QtCore/QString>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace ec2 {

namespace initial_data {

// Room left in every transaction for its envelope, the transport header and the framing.
constexpr qint64 kEnvelopeRoom = 64 * 1024;
// Per record: the separator and the list's count prefix, generously.
constexpr qint64 kRecordRoom = 16;

template<class Record>
qint64 encodedSize(const Record& record, Wm::SerializationFormat format)
{
    return format == Wm::SerializationFormat::json ? QJson::serialized(record).size()
        : WmUbjson::serialized(record).size();
}

// One warning for a record larger than a transaction may be, and for resource types
// that did not fit at all.
void warnLeftOut(ApiCommand::Value command, qint64 bytes, qint64 budget);
void warnTypesLeftOut(qint64 count, qint64 budget);

// One list of the full information and how what does not fit travels after it: the list
// command `command` when `asList`, else one transaction of `command` per record. No
// command: the list must fit (the resource types: no change carries them).
template<class Item>
struct Part
{
    using ItemType = Item;

    std::vector<Item> ApiFullInfoData::*list;
    ApiCommand::Value command;
    bool asList;
};

inline auto parts()
{
    using C = ApiCommand::Value;
    return std::make_tuple(
        Part<ApiResourceTypeData>{&ApiFullInfoData::resourceTypes, C::NotDefined, false},
        Part<ApiStreamHubData>{&ApiFullInfoData::servers, C::saveStreamHub, false},
        Part<ApiStreamHubUserAttributesData>{&ApiFullInfoData::serverUserAttributes, C::saveServerUserAttributesList, true},
        Part<ApiCameraData>{&ApiFullInfoData::cameras, C::saveCameras, true},
        Part<ApiCameraAttributesData>{&ApiFullInfoData::cameraUserAttributes, C::saveCameraUserAttributesList, true},
        Part<ApiUserData>{&ApiFullInfoData::users, C::saveUser, false},
        Part<ApiLayoutData>{&ApiFullInfoData::layouts, C::saveLayouts, true},
        Part<ApiVideowallData>{&ApiFullInfoData::videowalls, C::saveVideowall, false},
        Part<ApiBusinessRuleData>{&ApiFullInfoData::businessRules, C::saveBusinessRule, false},
        Part<ApiCameraServerItemData>{&ApiFullInfoData::cameraHistory, C::addCameraHistoryItem, false},
        Part<ApiDiscoveryData>{&ApiFullInfoData::discoveryData, C::addDiscoveryInformation, false},
        Part<ApiResourceParamWithRefData>{&ApiFullInfoData::resourceParams, C::setResourceParam, false},
        Part<ApiStorageData>{&ApiFullInfoData::storages, C::saveStorage, false},
        Part<ApiResourceStatusData>{&ApiFullInfoData::resourceStatuses, C::setResourceStatus, false});
}

// Keeps in the list the records that fit into *room (taking their room), and moves the
// others to *rest.
template<class Item>
void keepWhatFits(std::vector<Item>* list, Wm::SerializationFormat format, qint64* room, std::vector<Item>* rest)
{
    size_t kept = 0;
    for (; kept < list->size(); ++kept)
    {
        const qint64 bytes = encodedSize((*list)[kept], format) + kRecordRoom;
        if (bytes > *room)
            break;
        *room -= bytes;
    }
    rest->assign(std::make_move_iterator(list->begin() + qint64(kept)), std::make_move_iterator(list->end()));
    list->resize(kept);
}

// Sends the rest of one list after the full information; false when a send failed.
template<class Item, class Send>
bool sendRest(const Part<Item>& part, std::vector<Item>& rest, const WmUuid& peerId, Wm::SerializationFormat format,
    qint64 budget, Send& send)
{
    if (rest.empty())
        return true;
    if (part.command == ApiCommand::NotDefined)
    {
        warnTypesLeftOut(qint64(rest.size()), budget);
        return true;
    }
    const auto fresh = [&](auto params)
        {
            WmTransaction<decltype(params)> tran(part.command);
            tran.params = std::move(params);
            tran.peerID = peerId;
            return tran;
        };
    if (!part.asList)
    {
        for (Item& item: rest)
        {
            if (encodedSize(item, format) + kRecordRoom > budget)
            {
                warnLeftOut(part.command, encodedSize(item, format), budget);
                continue;
            }
            if (!send(fresh(std::move(item))))
                return false;
        }
        return true;
    }
    std::vector<Item> batch;
    qint64 room = budget;
    for (Item& item: rest)
    {
        const qint64 bytes = encodedSize(item, format) + kRecordRoom;
        if (bytes > budget)
        {
            warnLeftOut(part.command, bytes, budget);
            continue;
        }
        if (bytes > room)
        {
            if (!send(fresh(std::move(batch))))
                return false;
            batch = {};
            room = budget;
        }
        room -= bytes;
        batch.push_back(std::move(item));
    }
    return batch.empty() || send(fresh(std::move(batch)));
}

template<class Send, class Table, size_t... I>
bool sendInitialFullInfoParts(WmTransaction<ApiFullInfoData> fullInfo, qint64 budget, Wm::SerializationFormat format,
    Send& send, const Table& table, std::index_sequence<I...>)
{
    std::tuple<std::vector<typename std::tuple_element_t<I, Table>::ItemType>...> rests;
    qint64 room = budget;
    (keepWhatFits(&(fullInfo.params.*(std::get<I>(table).list)), format, &room, &std::get<I>(rests)), ...);
    if (!send(fullInfo))
        return false;
    fullInfo.params = ApiFullInfoData(); // sent: its records are no longer needed
    return (sendRest(std::get<I>(table), std::get<I>(rests), fullInfo.peerID, format, budget, send) && ...);
}

} // namespace initial_data

// Sends `fullInfo` to one client through send(const WmTransaction<T>&) -> bool, in
// transactions of at most `maxBytes` encoded bytes of `format` (see the top of this file).
// False when a send failed: the caller ends the connection.
template<class Send>
bool sendInitialFullInfo(WmTransaction<ApiFullInfoData> fullInfo, qint64 maxBytes, Wm::SerializationFormat format,
    Send&& send)
{
    using namespace initial_data;
    const qint64 budget = std::max<qint64>(maxBytes - kEnvelopeRoom, 1);
    const auto table = parts();
    constexpr size_t kParts = std::tuple_size_v<std::decay_t<decltype(table)>>;
    return sendInitialFullInfoParts(std::move(fullInfo), budget, format, send, table,
        std::make_index_sequence<kParts>());
}

} // namespace ec2
