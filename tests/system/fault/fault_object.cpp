/*
 * Ties each kind of test object to the request that writes its one value and the request that
 * reads it back, through the table kKinds. A FaultObject looks up its row to build the path and
 * body of a change, while readObjectValues() walks the rows and gathers a server's answers into
 * one map. The two sides meet in the key: key() must give the very text the read functions build
 * for the same record, or a written value could not be found again.
 */
#include "fault_object.h"

#include "common/api/api_records.h"
#include "common/http/wm_http_client.h"
#include "common/encoding/wm_json.h"

#include <QtCore/QUrl>

namespace test::fault {
namespace {

using namespace ec2;

// Cameras of one made-up type and parent: only the name changes between writes.
const WmUuid kCameraType = WmUuid::fromString(QStringLiteral("{1d250fa0-ce88-4358-9bc9-4f39d0ce3b12}"));
const WmUuid kCameraParent = WmUuid::fromString(QStringLiteral("{6a9b7c1e-52f1-4d0e-9a39-0f5b1c2d3e4f}"));

QString parameterKey(const WmUuid& resource, const QString& name)
{
    // Both values go into one arg() call, so a % sign in a name is not taken for a place marker.
    return QStringLiteral("parameter %1 %2").arg(resource.toString(), name);
}

// One row per kind: where the change goes, how its body carries a value, and where the
// values are read back.
struct KindRow
{
    // A new kind needs a row with all of these, and its `body` and `read` must use the same field
    // for the value.
    FaultObject::Kind kind;
    const char* name;
    const char* changePath;
    const char* readPath;
    QByteArray (*body)(const FaultObject& object, const QString& value);
    bool (*read)(const QByteArray& answer, QMap<QString, QString>* values);
};

QByteArray cameraBody(const FaultObject& object, const QString& value)
{
    ApiCameraData camera;
    camera.id = object.id;
    camera.parentId = kCameraParent;
    camera.typeId = kCameraType;
    camera.name = value;
    // Derived from the id, so repeated writes to one camera keep the same physical id.
    camera.physicalId = QStringLiteral("fault-") + object.id.toSimpleString();
    return QJson::serialized(camera);
}

QByteArray layoutBody(const FaultObject& object, const QString& value)
{
    ApiLayoutData layout;
    layout.id = object.id;
    layout.name = value;
    // The body is a list of one record, where a camera's is the bare record.
    return QJson::serialized(ApiLayoutDataList{layout});
}

QByteArray parameterBody(const FaultObject& object, const QString& value)
{
    ApiResourceParamWithRefData parameter;
    parameter.resourceId = object.id;
    parameter.name = object.name;
    parameter.value = value;
    return QJson::serialized(ApiResourceParamWithRefDataList{parameter});
}

template<class List>
bool readNames(const QByteArray& answer, const char* kind, QMap<QString, QString>* values)
{
    bool ok = false;
    const List list = QJson::deserialized<List>(answer, List(), &ok);
    // The word in `kind` has to equal the row's name, from which key() builds its text.
    for (const auto& record: list)
        values->insert(QStringLiteral("%1 %2").arg(QLatin1String(kind), record.id.toString()), record.name);
    return ok;
}

bool readCameras(const QByteArray& answer, QMap<QString, QString>* values)
{
    return readNames<ApiCameraDataList>(answer, "camera", values);
}

bool readLayouts(const QByteArray& answer, QMap<QString, QString>* values)
{
    return readNames<ApiLayoutDataList>(answer, "layout", values);
}

bool readParameters(const QByteArray& answer, QMap<QString, QString>* values)
{
    bool ok = false;
    const auto list = QJson::deserialized<ApiResourceParamWithRefDataList>(answer, {}, &ok);
    for (const ApiResourceParamWithRefData& record: list)
        values->insert(parameterKey(record.resourceId, record.name), record.value);
    return ok;
}

const KindRow kKinds[] = {
    {FaultObject::Kind::camera, "camera", "ec2/saveCamera", "ec2/getCameras", &cameraBody, &readCameras},
    {FaultObject::Kind::layout, "layout", "ec2/saveLayouts", "ec2/getLayouts", &layoutBody, &readLayouts},
    {FaultObject::Kind::parameter, "parameter", "ec2/setResourceParams", "ec2/getResourceParams", &parameterBody,
        &readParameters},
};

const KindRow& row(FaultObject::Kind kind)
{
    for (const KindRow& candidate: kKinds)
    {
        if (candidate.kind == kind)
            return candidate;
    }
    // Reached only by a kind without a row; the three enumerators each have one.
    return kKinds[0];
}

} // namespace

FaultObject FaultObject::camera()
{
    return FaultObject{Kind::camera, WmUuid::createUuid(), QString()};
}

FaultObject FaultObject::layout()
{
    return FaultObject{Kind::layout, WmUuid::createUuid(), QString()};
}

FaultObject FaultObject::parameter(const WmUuid& resource, const QString& name)
{
    return FaultObject{Kind::parameter, resource, name};
}

QString FaultObject::key() const
{
    if (kind == Kind::parameter)
        return parameterKey(id, name);
    return QStringLiteral("%1 %2").arg(QLatin1String(row(kind).name), id.toString());
}

QString FaultObject::changePath() const
{
    return QLatin1String(row(kind).changePath);
}

QByteArray FaultObject::changeBody(const QString& value) const
{
    return row(kind).body(*this, value);
}

bool readObjectValues(WmHttpClient& http, const QUrl& server, QMap<QString, QString>* values)
{
    for (const KindRow& kind: kKinds)
    {
        // The paths in the table have no leading slash, so it is added here.
        const QUrl url(server.toString() + QLatin1Char('/') + QLatin1String(kind.readPath));
        // The first failure ends the reading, so on false `values` may already hold the kinds read
        // before it.
        if (!http.doGet(url) || http.statusCode() != 200 || !kind.read(http.body(), values))
            return false;
    }
    return true;
}

} // namespace test::fault
