// What one applied transaction stores or removes, as the account of what each user stored
// sees it (WmDbManager's "stored by user" section): every record a save writes is one
// stored object under a key that a later save of the same object reuses (a resource by
// its id, a parameter by its resource and name, a stored file by its path...), with the
// resource whose removal takes it along and its size as it travels (UBJSON). A removal
// names the key it removes, or, by id, every object that id owns. One table of overloads
// from record type to key; commands decide save or removal. Pure functions; any thread.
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
        remove,      // the object of `key`
        removeOwned, // every object whose owner is `owner`, and every one the user `owner` stored
    };

    Action action = Action::save;
    QByteArray key;
    WmUuid owner;     // null: the object goes only by its own removal
    qint64 bytes = 0; // save: the record's size as it travels
    bool isParameter = false;
};

namespace stored {

// A kind letter, an id's 16 bytes and, where the id alone does not name the object, more.
QByteArray key(char kind, const WmUuid& id, const QByteArray& extra = QByteArray());

// The key and owner of the object each record type stores; records without one store
// nothing that counts.
inline bool keyOf(const ApiResourceData& r, QByteArray* k, WmUuid* owner) { *k = key('r', r.id); *owner = r.id; return true; }
inline bool keyOf(const ApiBusinessRuleData& r, QByteArray* k, WmUuid* owner) { *k = key('r', r.id); *owner = r.id; return true; }
inline bool keyOf(const ApiCameraAttributesData& r, QByteArray* k, WmUuid* owner)
{
    *k = key('a', r.cameraID);
    *owner = r.cameraID;
    return true;
}
inline bool keyOf(const ApiStreamHubUserAttributesData& r, QByteArray* k, WmUuid* owner)
{
    *k = key('a', r.serverID);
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
    *k = key('h', WmUuid(), r.cameraUniqueId.toUtf8() + '/' + QByteArray::number(r.timestamp));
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

template<class Record>
void collect(ApiCommand::Value command, const Record& record, bool withSaves, std::vector<WmStoredObject>* out)
{
    if constexpr (std::is_same_v<Record, ApiIdData>)
    {
        // The null id names nothing; the primary time server is no object.
        if (command != ApiCommand::forcePrimaryTimeServer && !record.id.isNull())
            out->push_back({WmStoredObject::Action::removeOwned, QByteArray(), record.id, 0, false});
    }
    else if constexpr (HasKey<Record>::value)
    {
        const bool removes = removesByKey(command);
        if (!removes && !withSaves)
            return;
        WmStoredObject object;
        keyOf(record, &object.key, &object.owner);
        object.isParameter = std::is_same_v<Record, ApiResourceParamWithRefData>;
        object.action = removes ? WmStoredObject::Action::remove : WmStoredObject::Action::save;
        if (!removes)
            object.bytes = WmUbjson::serialized(record).size();
        out->push_back(std::move(object));
    }
}

} // namespace stored

// The objects the transaction removes and, `withSaves`, those it stores, in the order of
// its records.
template<class T>
std::vector<WmStoredObject> storedObjects(const WmTransaction<T>& tran, bool withSaves)
{
    std::vector<WmStoredObject> objects;
    if constexpr (wmIsSequence<T>)
    {
        for (const auto& item: tran.params)
            stored::collect(tran.command, item, withSaves, &objects);
    }
    else
    {
        stored::collect(tran.command, tran.params, withSaves, &objects);
    }
    return objects;
}

} // namespace ec2
