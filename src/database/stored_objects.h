// What one applied transaction stores or removes, as the account of what each user holds
// sees it (WmDbManager's "what each user holds" section): every record a save writes is
// one stored object under a key that a later save of the same object reuses (a resource
// or a business rule by its id, a parameter by its resource and name, a stored file by its
// path...), with its size as it travels (UBJSON) and, where the data itself names the user
// who holds it (a user's own record, a layout of a user), how to find that user. A removal
// names the key it removes; where the writer may leave the object in place (a removal by
// id of an object of no known kind, a history entry of another server), the account
// forgets it only once it is gone. One table of overloads from record type to key;
// commands decide save or removal. Pure functions; any thread.
#pragma once

#include "transaction/transaction.h"

#include "common/api/api_records.h"
#include "common/encoding/wm_ubjson_serialization.h"

#include <QtCore/QByteArray>

#include <type_traits>
#include <vector>

namespace ec2 {

struct WmStoredObject
{
    enum class Action
    {
        save,
        remove,       // the object of `key`: the writer removes exactly it
        removeIfGone, // the object of `key`, once the writer has left nothing of it
    };

    // Who holds the object by the data alone, whoever writes it.
    enum class DataHolder
    {
        none,
        itself,          // a user's own record: the user `owner`
        userOrUsersPart, // a resource: itself when it is a user, its parent user when it is a layout
    };

    Action action = Action::save;
    QByteArray key;
    WmUuid owner;     // the resource the object is or belongs to; null for none
    qint64 bytes = 0; // save: the record's size as it travels
    bool isParameter = false;
    DataHolder dataHolder = DataHolder::none;
};

namespace stored {

// A kind letter, an id's 16 bytes and, where the id alone does not name the object, more.
QByteArray key(char kind, const WmUuid& id, const QByteArray& extra = QByteArray());

// The kind letters the account reads back.
constexpr char kResourceKind = 'r'; // resources and business rules: one space of ids
constexpr char kHistoryKind = 'h';
constexpr char kAttributesKind = 'a';

// The key and owner of the object each record type stores; records without one store
// nothing that counts.
inline bool keyOf(const ApiResourceData& r, QByteArray* k, WmUuid* owner)
{
    *k = key(kResourceKind, r.id);
    *owner = r.id;
    return true;
}
inline bool keyOf(const ApiBusinessRuleData& r, QByteArray* k, WmUuid* owner)
{
    *k = key(kResourceKind, r.id);
    *owner = r.id;
    return true;
}
inline bool keyOf(const ApiCameraAttributesData& r, QByteArray* k, WmUuid* owner)
{
    *k = key(kAttributesKind, r.cameraID);
    *owner = r.cameraID;
    return true;
}
inline bool keyOf(const ApiStreamHubUserAttributesData& r, QByteArray* k, WmUuid* owner)
{
    *k = key(kAttributesKind, r.serverID);
    *owner = r.serverID;
    return true;
}
inline bool keyOf(const ApiResourceParamWithRefData& r, QByteArray* k, WmUuid* owner)
{
    *k = key('p', r.resourceId, r.name.toUtf8());
    *owner = r.resourceId;
    return true;
}
inline bool keyOf(const ApiResourceStatusData& r, QByteArray* k, WmUuid* owner) { *k = key('s', r.id); *owner = r.id; return true; }
inline bool keyOf(const ApiCameraServerItemData& r, QByteArray* k, WmUuid*)
{
    *k = key(kHistoryKind, WmUuid(), r.cameraUniqueId.toUtf8() + '/' + QByteArray::number(r.timestamp));
    return true;
}
inline bool keyOf(const ApiCameraBookmarkTagData& r, QByteArray* k, WmUuid*) { *k = key('t', WmUuid(), r.name.toUtf8()); return true; }
inline bool keyOf(const ApiDiscoveryData& r, QByteArray* k, WmUuid* owner)
{
    *k = key('d', r.id, r.url.toUtf8());
    *owner = r.id;
    return true;
}
inline bool keyOf(const ApiClientInfoData& r, QByteArray* k, WmUuid* owner) { *k = key('c', r.id); *owner = r.id; return true; }
inline bool keyOf(const ApiStoredFileData& r, QByteArray* k, WmUuid*) { *k = key('f', WmUuid(), r.path.toUtf8()); return true; }
inline bool keyOf(const ApiStoredFilePath& r, QByteArray* k, WmUuid*) { *k = key('f', WmUuid(), r.path.toUtf8()); return true; }

template<class Record, class = void>
struct HasKey: std::false_type {};
template<class Record>
struct HasKey<Record, std::void_t<decltype(keyOf(std::declval<const Record&>(), std::declval<QByteArray*>(),
    std::declval<WmUuid*>()))>>: std::true_type {};

// The commands that remove the object their record names.
bool removesByKey(ApiCommand::Value command);

// The code that removes a server's user attributes; it has no name of its own.
constexpr ApiCommand::Value kRemoveServerUserAttributes = ApiCommand::Value(406);

// Who holds what a record of this type saves, by its data.
template<class Record>
constexpr WmStoredObject::DataHolder dataHolderOf()
{
    if constexpr (std::is_same_v<Record, ApiUserData>)
        return WmStoredObject::DataHolder::itself;
    else if constexpr (std::is_same_v<Record, ApiLayoutData> || std::is_same_v<Record, ApiResourceData>)
        return WmStoredObject::DataHolder::userOrUsersPart;
    else
        return WmStoredObject::DataHolder::none;
}

// encodedBytes: the record's size encoded, when the caller has it (-1: encoded here).
template<class Record>
void collect(ApiCommand::Value command, const Record& record, std::vector<WmStoredObject>* out,
    qint64 encodedBytes = -1)
{
    if constexpr (std::is_same_v<Record, ApiIdData>)
    {
        // The null id names nothing; the primary time server is no object.
        if (command == ApiCommand::forcePrimaryTimeServer || record.id.isNull())
            return;
        if (command == kRemoveServerUserAttributes)
            out->push_back({WmStoredObject::Action::remove, key(kAttributesKind, record.id), record.id});
        else
            out->push_back({WmStoredObject::Action::removeIfGone, key(kResourceKind, record.id), record.id});
    }
    else if constexpr (HasKey<Record>::value)
    {
        WmStoredObject object;
        keyOf(record, &object.key, &object.owner);
        if (removesByKey(command))
        {
            // A history entry goes only when its server matches too.
            object.action = std::is_same_v<Record, ApiCameraServerItemData>
                ? WmStoredObject::Action::removeIfGone : WmStoredObject::Action::remove;
        }
        else
        {
            object.bytes = encodedBytes >= 0 ? encodedBytes : WmUbjson::serialized(record).size();
            object.isParameter = std::is_same_v<Record, ApiResourceParamWithRefData>;
            object.dataHolder = dataHolderOf<Record>();
        }
        out->push_back(std::move(object));
    }
}

} // namespace stored

// The objects the transaction saves or removes, in the order of its records; paramsBytes:
// the size of its params encoded, when the caller has it (-1: each record is encoded here).
template<class T>
std::vector<WmStoredObject> storedObjects(const WmTransaction<T>& tran, qint64 paramsBytes = -1)
{
    std::vector<WmStoredObject> objects;
    if constexpr (wmIsSequence<T>)
    {
        for (const auto& item: tran.params)
            stored::collect(tran.command, item, &objects);
    }
    else
    {
        stored::collect(tran.command, tran.params, &objects, paramsBytes);
    }
    return objects;
}

} // namespace ec2
