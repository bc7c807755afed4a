// FaultObject: one object the writers of a fault test change, by a single value each write
// sets: a camera's name, a layout's name or a resource parameter's value. It makes the REST
// change that sets a value, and a server's answers to the reads give back every such
// object's value. A value type; any thread.
#pragma once

#include "common/identity/wm_uuid.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

class WmHttpClient;
class QUrl;

namespace test::fault {

struct FaultObject
{
    enum class Kind { camera, layout, parameter };

    static FaultObject camera();
    static FaultObject layout();
    // A parameter of the resource (a camera of the test, or none yet: a parameter may
    // name any id).
    static FaultObject parameter(const WmUuid& resource, const QString& name);

    // Unique among the objects: "camera {id}", "layout {id}", "parameter {id} name".
    QString key() const;
    // "ec2/saveCamera" and the like, and the JSON body that sets the value.
    QString changePath() const;
    QByteArray changeBody(const QString& value) const;

    Kind kind = Kind::camera;
    WmUuid id;      // the camera or layout; the parameter's resource
    QString name;   // the parameter's name
};

// Every camera's, layout's and resource parameter's value on the server, by object key;
// false when a read got no answer or no list.
bool readObjectValues(WmHttpClient& http, const QUrl& server, QMap<QString, QString>* values);

} // namespace test::fault
