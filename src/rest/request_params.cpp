/*
 * Converts the inputs of query commands to URL query items and back. Both directions take the item
 * names from the same constants and tables, so a name changed here changes for writer and reader
 * alike. Writers end in addItem(), which guards '%'; readers look a name up in the parameter list
 * and leave the parsing of ids and formats to WmLexical, whose verdict they return.
 */
#include "request_params.h"

#include "common/encoding/wm_lexical.h"

namespace ec2 {

namespace {

const QString kIdItem = QStringLiteral("id");
const QString kFolderItem = QStringLiteral("folder");
const QString kFormatItem = QStringLiteral("format");
const QString kGroupItem = QStringLiteral("group");
const QString kLoginItem = QStringLiteral("login");
const QString kDigestItem = QStringLiteral("digest");
const QString kInfoIdItem = QStringLiteral("info_id");
const QString kInfoMemoryItem = QStringLiteral("info_phisicalMemory");
const QString kHelpCommand = QStringLiteral("getHelp");

// Pairs an item name with the member it stands for, so one loop can write and another read without
// naming fields.
struct ClientTextItem
{
    const char* name;
    QString ApiClientInfoData::*field;
};

// The text items of the client information around "info_phisicalMemory", in the order
// they are written.
const ClientTextItem kClientItemsBeforeMemory[] = {
    {"info_skin", &ApiClientInfoData::skin},
    {"info_systemInfo", &ApiClientInfoData::systemInfo},
    {"info_systemRuntime", &ApiClientInfoData::systemRuntime},
    {"info_fullVersion", &ApiClientInfoData::fullVersion},
    {"info_cpuArchitecture", &ApiClientInfoData::cpuArchitecture},
    {"info_cpuModelName", &ApiClientInfoData::cpuModelName},
};
// A second table, since the memory item between the two is a number and not a QString. An entry
// added to either table is both written and read.
const ClientTextItem kClientItemsAfterMemory[] = {
    {"info_openGLVersion", &ApiClientInfoData::openGLVersion},
    {"info_openGLVendor", &ApiClientInfoData::openGLVendor},
    {"info_openGLRenderer", &ApiClientInfoData::openGLRenderer},
};

// QUrlQuery takes item texts as partly encoded and reads "%xx" in them as an escape, so a
// literal '%' is written escaped; every other character it encodes as needed.
QString queryItemText(const QString& text)
{
    // Unescaped, "a%41" would arrive as "aA"; it is passed on as "a%2541".
    QString result = text;
    return result.replace(QLatin1Char('%'), QLatin1String("%25"));
}

void addItem(const QString& name, const QString& value, QUrlQuery* query)
{
    query->addQueryItem(queryItemText(name), queryItemText(value));
}

void serialize(const QString& value, const QString& name, QUrlQuery* query)
{
    addItem(name, value, query);
}

void serialize(const WmUuid& value, const QString& name, QUrlQuery* query)
{
    addItem(name, WmLexical::serialized(value), query);
}

bool deserialize(const WmRequestParamList& params, const QString& name, QString* value)
{
    // An absent item leaves *value as it was; an empty one counts as found and is stored.
    const auto it = params.find(name);
    if (it == params.end())
        return false;
    *value = it->second;
    return true;
}

bool deserialize(const WmRequestParamList& params, const QString& name, WmUuid* value)
{
    const auto it = params.find(name);
    if (it == params.end())
        return false;
    // Presence is not enough here: an item whose text does not parse also answers false.
    return WmLexical::deserialize(it->second, value);
}

void serializeTextItems(const ApiClientInfoData& info, const ClientTextItem* begin, const ClientTextItem* end,
    QUrlQuery* query)
{
    for (auto item = begin; item != end; ++item)
        serialize(info.*(item->field), QLatin1String(item->name), query);
}

void deserializeTextItems(const WmRequestParamList& params, const ClientTextItem* begin, const ClientTextItem* end,
    ApiClientInfoData* info)
{
    // The result is not looked at: a missing item leaves its field as it was.
    for (auto item = begin; item != end; ++item)
        deserialize(params, QLatin1String(item->name), &(info->*(item->field)));
}

// The client items count only when "info_id" holds an id; otherwise none is read.
void deserializeClientInfo(const WmRequestParamList& params, ApiClientInfoData* info)
{
    if (!deserialize(params, kInfoIdItem, &info->id))
        return;
    deserializeTextItems(params, std::begin(kClientItemsBeforeMemory), std::end(kClientItemsBeforeMemory), info);
    QString memory;
    if (deserialize(params, kInfoMemoryItem, &memory))
    {
        bool ok = false;
        // "8589934592" is stored, while "8GB", an empty text or a number beyond 64 bits clears ok
        // and leaves the field as it was.
        const qint64 value = memory.toLongLong(&ok, 10);
        if (ok)
            info->phisicalMemory = value;
    }
    deserializeTextItems(params, std::begin(kClientItemsAfterMemory), std::end(kClientItemsAfterMemory), info);
}

} // namespace

void toUrlParams(std::nullptr_t, QUrlQuery*)
{
}

void toUrlParams(const WmUuid& id, QUrlQuery* query)
{
    serialize(id, kIdItem, query);
}

void toUrlParams(const ApiStoredFilePath& path, QUrlQuery* query)
{
    serialize(path.path, kFolderItem, query);
}

void toUrlParams(Wm::SerializationFormat format, QUrlQuery* query)
{
    addItem(kFormatItem, WmLexical::serialized(format), query);
}

void toUrlParams(const ApiLoginData& login, QUrlQuery* query)
{
    serialize(login.login, kLoginItem, query);
    // The digest's bytes travel as text: 01 02 03 becomes "AQID", which the reader decodes again.
    serialize(QString::fromLatin1(login.digest.toBase64()), kDigestItem, query);
    const ApiClientInfoData& info = login.clientInfo;
    // Without an id the reader would skip the other client items, so none is written.
    if (info.id.isNull())
        return;
    serialize(info.id, kInfoIdItem, query);
    serializeTextItems(info, std::begin(kClientItemsBeforeMemory), std::end(kClientItemsBeforeMemory), query);
    serialize(QString::number(info.phisicalMemory), kInfoMemoryItem, query);
    serializeTextItems(info, std::begin(kClientItemsAfterMemory), std::end(kClientItemsAfterMemory), query);
}

bool parseHttpRequestParams(const QString&, const WmRequestParamList&, std::nullptr_t*)
{
    return true;
}

bool parseHttpRequestParams(const QString&, const WmRequestParamList& params, WmUuid* id)
{
    return deserialize(params, kIdItem, id);
}

bool parseHttpRequestParams(const QString& command, const WmRequestParamList& params, ApiStoredFilePath* path)
{
    // Tested before the item, so a "getHelp" request that carries "folder" still yields no path.
    if (command == kHelpCommand)
        return false;
    return deserialize(params, kFolderItem, &path->path);
}

bool parseHttpRequestParams(const QString&, const WmRequestParamList& params, Wm::SerializationFormat* format)
{
    // False covers both a missing item and a text that does not parse; with a missing one *format
    // keeps its value.
    const auto it = params.find(kFormatItem);
    if (it == params.end())
        return false;
    return WmLexical::deserialize(it->second, format);
}

bool parseHttpRequestParams(const QString& command, const WmRequestParamList& params, QString* text)
{
    if (command != kHelpCommand)
        return false;
    return deserialize(params, kGroupItem, text);
}

bool parseHttpRequestParams(const QString&, const WmRequestParamList& params, ApiLoginData* login)
{
    // Read first and without a result, so the client fields may be filled even when a missing
    // login or digest makes the answer false.
    deserializeClientInfo(params, &login->clientInfo);
    if (!deserialize(params, kLoginItem, &login->login))
        return false;
    QString digest;
    if (!deserialize(params, kDigestItem, &digest))
        return false;
    // fromBase64() skips characters outside its alphabet and does not fail, so the presence of the
    // item alone decides the answer.
    login->digest = QByteArray::fromBase64(digest.toLatin1());
    return true;
}

} // namespace ec2
