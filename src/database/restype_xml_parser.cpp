/*
 * Builds resource types from the events of a SAX reader. An oem start sets the vendor, a resource
 * start appends a finished type under that vendor, and a param start adds to the type appended
 * last. Order in the document therefore counts: a vendor comes before its resources and a parent
 * before its children. A handler that returns false ends the parse, and the reader takes the
 * reason from errorString().
 */
#include "restype_xml_parser.h"

#include "common/log/wm_log.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QStringList>

QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

namespace ec2 {

ResTypeXmlParser::ResTypeXmlParser(ApiResourceTypeDataList& data):
    m_data(data)
{
}

bool ResTypeXmlParser::startElement(const QString&, const QString& localName, const QString&,
    const QXmlAttributes& attrs)
{
    if (localName == QLatin1String("oem"))
    {
        m_vendor = attrs.value(QStringLiteral("name")).trimmed();
        return true;
    }
    if (localName == QLatin1String("resource"))
        return processResource(localName, attrs);
    if (localName == QLatin1String("param"))
        return processParam(localName, attrs);
    // Other elements, such as the resources and params wrappers, pass without effect.
    return true;
}

bool ResTypeXmlParser::endElement(const QString&, const QString& localName, const QString&)
{
    if (localName == QLatin1String("resource"))
        m_resTypeFound = false;
    return true;
}

bool ResTypeXmlParser::resolveEntity(const QString&, const QString& systemId, QXmlInputSource*& ret)
{
    // Returning true with a null source would have the reader open the system id itself, so the
    // refusal rests on the false below.
    ret = nullptr;
    m_error = QStringLiteral("external entity \"%1\" is not resolved").arg(systemId);
    return false;
}

QString ResTypeXmlParser::errorString() const
{
    return m_error.isEmpty() ? QXmlDefaultHandler::errorString() : m_error;
}

bool ResTypeXmlParser::processResource(const QString& localName, const QXmlAttributes& attrs)
{
    if (m_vendor.isNull())
    {
        WM_WARNING(QStringLiteral("Vendor for resource \"%1\" not found").arg(localName));
        return false;
    }

    ApiResourceTypeData data;
    data.name = attrs.value(QStringLiteral("name")).trimmed();
    if (data.name.isEmpty())
    {
        WM_WARNING(QStringLiteral("Invalid XML format. Resource name missing"));
        return false;
    }
    data.vendor = m_vendor;

    const QString parents = attrs.value(QStringLiteral("public"));
    if (parents.isEmpty())
    {
        if (!addParentType(data, m_vendor + QLatin1String(" Camera")))
            return false;
    }
    else
    {
        // "P1, P2" splits into "P1" and " P2"; the trim lets the second match. One unknown parent
        // rejects the whole type.
        for (const QString& parent: parents.split(QLatin1Char(',')))
        {
            if (!addParentType(data, parent.trimmed()))
                return false;
        }
    }

    // The same id a database type of this name and vendor has.
    data.id = WmUuid::fromRfc4122(
        QCryptographicHash::hash(data.name.toUtf8() + data.vendor.toUtf8(), QCryptographicHash::Md5));
    // Appended only once its parents are resolved, so a rejected resource leaves no entry and the
    // parent lookup cannot find the type itself.
    m_data.push_back(std::move(data));
    m_resTypeFound = true;
    return true;
}

bool ResTypeXmlParser::processParam(const QString&, const QXmlAttributes& attrs)
{
    if (!m_resTypeFound)
    {
        WM_WARNING(QStringLiteral("Invalid XML format. You should specify resource type before params"));
        return false;
    }

    ApiPropertyTypeData param;
    param.name = attrs.value(QStringLiteral("name")).trimmed();
    if (param.name.isEmpty())
    {
        WM_WARNING(QStringLiteral("Invalid XML format. Param name missing"));
        return false;
    }
    param.defaultValue = attrs.value(QStringLiteral("default_value")).trimmed();
    // The flag checked above means processResource has appended a type whose element is still
    // open, so the list is not empty and its last entry owns this param.
    ApiResourceTypeData& type = m_data.back();
    param.resourceTypeId = type.id;
    type.propertyTypes.push_back(std::move(param));
    return true;
}

bool ResTypeXmlParser::addParentType(ApiResourceTypeData& data, const QString& parentName)
{
    if (const ApiResourceTypeData* parent = findResTypeByName(parentName))
    {
        data.parentId.push_back(parent->id);
        return true;
    }
    WM_WARNING(QStringLiteral("Can't find resource type \"%1\" required for resource type \"%2\"")
        .arg(parentName, data.name));
    return false;
}

ApiResourceTypeData* ResTypeXmlParser::findResTypeByName(const QString& name)
{
    // The result points into the list, so it is used before the next append; addParentType copies
    // just the id.
    for (auto it = m_data.rbegin(); it != m_data.rend(); ++it)
    {
        if (it->name == name && it->vendor == m_vendor)
            return &*it;
    }
    return nullptr;
}

} // namespace ec2

QT_WARNING_POP
