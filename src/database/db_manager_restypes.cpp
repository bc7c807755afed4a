// Resource types: the tree of the database (vms_resourcetype, vms_resourcetype_parents,
// vms_propertytype, vms_manufacture) completed by the XML files, read once and cached.
#include "db_manager.h"

#include "db_query.h"
#include "restype_xml_parser.h"

#include "common/log/wm_log.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtSql/QSqlQuery>

// Builds the list of resource types once and answers later reads with a copy of it. The first read
// takes the types, their parent links and their properties from the database, each sorted by type
// guid so that they can be merged in step, then passes the list through the XML files and caches
// it. getType stands apart: it asks the table directly and sees neither the cache nor the XML.
// Deprecation warnings are off around this header because Qt marks its SAX classes deprecated.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QtXml/QXmlSimpleReader>
QT_WARNING_POP

namespace ec2 {

ErrorCode WmDbManager::doQueryNoLock(std::nullptr_t, ApiResourceTypeDataList& output)
{
    {
        // The mutex guards the cache alone and is not held while the database is read. Two first
        // readers may therefore both build the list; the later one just stores its own over the
        // other's.
        std::lock_guard<std::mutex> lock(m_resTypesMutex);
        // An empty cache means "not read yet", so an empty result would be read again each time.
        if (!m_cachedResTypes.empty())
        {
            output.insert(output.end(), m_cachedResTypes.begin(), m_cachedResTypes.end());
            return ErrorCode::ok;
        }
    }

    ApiResourceTypeDataList types;
    // The left join keeps types that name no manufacturer.
    if (const ErrorCode result = db::fetchList<ApiResourceTypeData>(connection(), QStringLiteral(
            "SELECT rt.guid as id, rt.name, m.name as vendor "
            "FROM vms_resourcetype rt LEFT JOIN vms_manufacture m on m.id = rt.manufacture_id "
            "ORDER BY rt.guid"), &types, Q_FUNC_INFO);
        result != ErrorCode::ok)
    {
        return result;
    }

    // The parents of one type in descending order of the parent's row id.
    QSqlQuery parents(connection());
    if (!db::execAll({{&parents, QStringLiteral(
            "SELECT t1.guid as id, t2.guid as parentId FROM vms_resourcetype_parents p "
            "JOIN vms_resourcetype t1 on t1.id = p.from_resourcetype_id "
            "JOIN vms_resourcetype t2 on t2.id = p.to_resourcetype_id "
            "ORDER BY t1.guid, p.to_resourcetype_id desc")}}, Q_FUNC_INFO))
    {
        return ErrorCode::dbError;
    }
    // The links carry only guids, so each is matched to its type by the common guid order. A
    // mismatch fails the whole read before anything is cached, and the next call starts anew.
    if (!mergeIdListData(&parents, types, &ApiResourceTypeData::parentId))
    {
        WM_WARNING(QStringLiteral("%1: parent links out of order").arg(QLatin1String(Q_FUNC_INFO)));
        return ErrorCode::dbError;
    }

    ApiPropertyTypeDataList properties;
    if (const ErrorCode result = db::fetchList<ApiPropertyTypeData>(connection(), QStringLiteral(
            "SELECT rt.guid as resourceTypeId, pt.name, pt.default_value as defaultValue "
            "FROM vms_propertytype pt JOIN vms_resourcetype rt on rt.id = pt.resource_type_id "
            "ORDER BY rt.guid, pt.id"), &properties, Q_FUNC_INFO);
        result != ErrorCode::ok)
    {
        return result;
    }
    mergeObjectListData(types, properties, &ApiResourceTypeData::propertyTypes, &ApiPropertyTypeData::resourceTypeId);

    // Comes after the merges, which need the list in guid order; types added from XML need not
    // keep it.
    addResourceTypesFromXML(types);
    {
        std::lock_guard<std::mutex> lock(m_resTypesMutex); // readers run side by side
        // The cache takes its copy before the list is moved into the output below.
        m_cachedResTypes = types;
    }
    appendAll(&output, std::move(types));
    return ErrorCode::ok;
}

// If several types share the name, the first row found counts. A null guid means no such type or a
// failed query.
WmUuid WmDbManager::getType(const QString& name)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral("select guid from vms_resourcetype where name = ?"), Q_FUNC_INFO))
        return WmUuid();
    query.addBindValue(name);
    if (!db::exec(&query, Q_FUNC_INFO) || !query.next())
        return WmUuid();
    return WmUuid::fromRfc4122(query.value(0).toByteArray());
}

void WmDbManager::addResourceTypesFromXML(ApiResourceTypeDataList& types)
{
    QStringList folders{QStringLiteral(":/resources")};
    // Without an application object the program's folder is unknown: only the carried files.
    if (QCoreApplication::instance())
        folders.append(QCoreApplication::applicationDirPath() + QStringLiteral("/resources"));
    for (const QString& folder: folders)
    {
        // Every file in the folder is tried, whatever its extension, in name order. A folder that
        // does not exist yields no files.
        for (const QFileInfo& file: QDir(folder).entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase))
            loadResourceTypeXML(file.absoluteFilePath(), types);
    }
}

void WmDbManager::loadResourceTypeXML(const QString& path, ApiResourceTypeDataList& types)
{
    QFile file(path);
    // A file that cannot be opened is skipped without a warning.
    if (!file.open(QIODevice::ReadOnly))
        return;

    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QXmlInputSource source;
    source.setData(file.readAll());
    // One object serves as all three handlers. The reader does not own it, so it is declared first
    // and outlives the reader.
    ResTypeXmlParser parser(types);
    QXmlSimpleReader reader;
    reader.setContentHandler(&parser);
    reader.setEntityResolver(&parser);
    reader.setErrorHandler(&parser);
    const bool parsed = reader.parse(&source);
    QT_WARNING_POP
    if (!parsed)
    {
        WM_WARNING(QStringLiteral("Can't parse XML file %1 with additional resource types. Check XML file syntax.")
            .arg(path));
    }
}

} // namespace ec2
