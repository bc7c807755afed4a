// ResTypeXmlParser: the SAX content handler that reads one resource-type XML file
//
//   <resources><oem name="V"><resource name="N" public="P1, P2"><params>
//       <param name="K" default_value="D"/></params></resource></oem></resources>
//
// into a list of resource types: each type of vendor V gets the id MD5(N followed by V),
// its parents are looked up by name among the types of the same vendor already in the
// list (the last one of a name wins; without "public" the parent is "V Camera"), and its
// params become property types. A problem stops the file with a warning; what was read
// before it stays in the list. External entities are never resolved: a reference to one
// stops the file too.
//
// Ownership: appends to a list the caller owns and keeps alive for the parse. One parse
// at a time, on the caller's thread.
#pragma once

#include "common/api/api_resource_data.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

// The SAX reader of Qt Xml is the reader this format is defined by; Qt marks it deprecated.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QtXml/QXmlDefaultHandler>

namespace ec2 {

class ResTypeXmlParser: public QXmlDefaultHandler
{
public:
    explicit ResTypeXmlParser(ApiResourceTypeDataList& data);

    bool startElement(const QString& namespaceURI, const QString& localName, const QString& qName,
        const QXmlAttributes& attrs) override;
    bool endElement(const QString& namespaceURI, const QString& localName, const QString& qName) override;
    // Refuses every external entity (an external DTD subset included).
    bool resolveEntity(const QString& publicId, const QString& systemId, QXmlInputSource*& ret) override;
    QString errorString() const override;

private:
    bool processResource(const QString& localName, const QXmlAttributes& attrs);
    bool processParam(const QString& localName, const QXmlAttributes& attrs);
    bool addParentType(ApiResourceTypeData& data, const QString& parentName);
    // The last type of the list with that name and the current vendor; null when none.
    ApiResourceTypeData* findResTypeByName(const QString& name);

    ApiResourceTypeDataList& m_data;
    bool m_resTypeFound = false; // inside a resource element
    QString m_vendor;            // null until an oem element
    QString m_error;
};

} // namespace ec2

QT_WARNING_POP
