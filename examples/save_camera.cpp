// A host program, written against the installed library only: it connects to a server,
// starts the notifications and waits for their first, initNotification, with the whole
// state (the library has filled the resource-type pool from it by then), finds the camera
// resource type, saves a camera under the server, reads it back, and receives the
// notification of a camera that another client adds over the REST API.
//
//     TRELLIS_PASSWORD=... save_camera http://127.0.0.1:7001
//
// The administrator's password comes from the environment, not the command line, where
// every user of the machine could read it. Exit code 0 when every step worked.
#include <trellis/trellis.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrl>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

namespace {

const std::chrono::seconds kTimeout(30);

// The library makes cameras and storages through the host's factory: they are the host's
// own classes. Without a factory the cameras a server sends are dropped (the library
// logs that once). This host keeps one class per kind and tells kinds apart by type.
class HostResourceFactory: public WmResourceFactory
{
public:
    explicit HostResourceFactory(const WmResourceTypePool* types): m_types(types) {}

    WmResourcePtr createResource(const WmUuid& typeId, const WmResourceParams& params) override
    {
        WmResourcePtr resource;
        if (isKind(typeId, QStringLiteral("Storage")))
            resource = WmStorageResourcePtr::create();
        else if (isKind(typeId, QStringLiteral("Camera")))
            resource = WmVirtualCameraResourcePtr::create();
        if (resource)
            resource->setId(params.resourceId);
        return resource;
    }

private:
    // The type itself or one of its parents has that name (vendor camera types have the
    // generic "Camera" type as a parent).
    bool isKind(const WmUuid& typeId, const QString& name) const
    {
        ec2::ApiResourceTypeData type;
        if (!m_types->getResourceType(typeId, &type))
            return false;
        if (type.name == name)
            return true;
        for (const WmUuid& parentId: type.parentId)
        {
            ec2::ApiResourceTypeData parent;
            if (m_types->getResourceType(parentId, &parent) && parent.name == name)
                return true;
        }
        return false;
    }

    const WmResourceTypePool* m_types;
};

// Calls a manager operation and waits for its handler, which runs on a library thread.
template<class Result, class Call>
bool callAndWait(Call call, Result* result)
{
    auto done = std::make_shared<std::promise<std::pair<ec2::ErrorCode, Result>>>();
    auto answer = done->get_future();
    const int requestId = call(ec2::impl::makeHandler<Result>(
        [done](int, ec2::ErrorCode code, const Result& value) { done->set_value({code, value}); }));
    if (requestId < 0 || answer.wait_for(kTimeout) != std::future_status::ready)
        return false;
    const auto [code, value] = answer.get();
    *result = value;
    return code == ec2::ErrorCode::ok;
}

// Another client's change, over the REST API: a camera saved as JSON.
bool saveCameraOverRest(QUrl url, const ec2::ApiCameraData& camera)
{
    const QString user = url.userName();
    const QString password = url.password();
    url.setUserInfo(QString());
    url.setPath(QStringLiteral("/ec2/saveCamera"));
    const QJsonObject body{{QStringLiteral("id"), camera.id.toString()},
        {QStringLiteral("parentId"), camera.parentId.toString()},
        {QStringLiteral("typeId"), camera.typeId.toString()}, {QStringLiteral("name"), camera.name},
        {QStringLiteral("url"), camera.url}, {QStringLiteral("physicalId"), camera.physicalId}};

    QNetworkAccessManager network;
    QObject::connect(&network, &QNetworkAccessManager::authenticationRequired,
        [&](QNetworkReply*, QAuthenticator* authenticator) {
            authenticator->setUser(user);
            authenticator->setPassword(password);
        });
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    std::unique_ptr<QNetworkReply> reply(network.post(request, QJsonDocument(body).toJson()));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    return reply->error() == QNetworkReply::NoError;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: TRELLIS_PASSWORD=... %s http://HOST:PORT\n", argv[0]);
        return 2;
    }
    const auto beginning = std::chrono::steady_clock::now();
    QUrl url(QString::fromLocal8Bit(argv[1]));
    url.setUserName(QStringLiteral("admin"));
    url.setPassword(QString::fromLocal8Bit(qgetenv("TRELLIS_PASSWORD")));

    // The library's root object; the host owns it, and its own pools and factory, which
    // must outlive it. The context is set before connecting.
    WmResourcePool resourcePool;
    WmResourceTypePool resourceTypes;
    HostResourceFactory resourceFactory(&resourceTypes);
    // What the notification handlers below fill; declared before the connection, which
    // may call the handlers until it goes.
    std::mutex mutex;
    std::promise<int> started;
    bool startedOnce = false;
    std::promise<QString> notified;
    bool notifiedOnce = false;
    ec2::ApiCameraData restCamera;
    restCamera.id = WmUuid::createUuid();
    std::unique_ptr<ec2::AbstractECConnectionFactory> factory(getConnectionFactory(Wm::PeerType::desktopClient));
    factory->setContext(ResourceContext(&resourceFactory, &resourcePool, &resourceTypes));

    ec2::AbstractECConnectionPtr connection;
    if (!callAndWait([&](auto handler) { return factory->connectAsync(url, ec2::ApiClientInfoData(), handler); },
            &connection) || !connection)
    {
        std::fprintf(stderr, "could not connect\n");
        return 1;
    }

    // Changes made elsewhere arrive as signals, on a library thread: first the whole state
    // (initNotification), then every change after it. The signals are connected before
    // the notifications start.
    QObject::connect(connection.get(), &ec2::AbstractECConnection::initNotification, connection.get(),
        [&](const WmFullResourceData& state) {
            std::lock_guard<std::mutex> lock(mutex);
            if (startedOnce)
                return;
            startedOnce = true;
            started.set_value(int(state.resources.size()));
        }, Qt::DirectConnection);
    ec2::AbstractCameraManager* cameraManager = connection->getCameraManager().get();
    QObject::connect(cameraManager, &ec2::AbstractCameraManager::cameraAddedOrUpdated, cameraManager,
        [&](const WmVirtualCameraResourcePtr& camera) {
            std::lock_guard<std::mutex> lock(mutex);
            if (camera->getId() != restCamera.id || notifiedOnce)
                return;
            notifiedOnce = true;
            notified.set_value(camera->getName());
        }, Qt::DirectConnection);
    connection->startReceivingNotifications();
    // The subscription is live once initNotification came. The event loop runs meanwhile,
    // as the library's timers and queued signals need.
    auto start = started.get_future();
    while (start.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    {
        if (kTimeout < std::chrono::steady_clock::now() - beginning)
        {
            std::fprintf(stderr, "no initNotification\n");
            return 1;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // From here no change made elsewhere is missed: it is in that state, or signalled.
    std::printf("initNotification: %d resources\n", start.get());

    // The resource types, filled by the library: the factory needs them, and the camera
    // needs its type.
    ec2::ApiResourceTypeData cameraType;
    if (!resourceTypes.getResourceTypeByName(QStringLiteral("Camera"), &cameraType))
    {
        std::fprintf(stderr, "the server knows no camera type\n");
        return 1;
    }

    // A camera belongs to the server that records it: its parent.
    WmStreamHubResourceList servers;
    if (!callAndWait([&](auto handler) { return connection->getStreamHubManager()->getServers(WmUuid(), handler); },
            &servers) || servers.isEmpty())
    {
        std::fprintf(stderr, "could not read the servers\n");
        return 1;
    }
    const WmUuid serverId = servers.first()->getId();

    // Save a camera through the camera manager.
    ec2::ApiCameraData record;
    record.id = WmUuid::createUuid();
    record.parentId = serverId;
    record.typeId = cameraType.id;
    record.name = QStringLiteral("Entrance");
    record.url = QStringLiteral("rtsp://192.0.2.10/stream");
    record.physicalId = QStringLiteral("00-11-22-33-44-55");
    const auto camera = WmVirtualCameraResourcePtr::create();
    camera->setRecord(record);
    WmVirtualCameraResourceList saved;
    const bool savedOk = callAndWait(
        [&](auto handler) { return connection->getCameraManager()->addCamera(camera, handler); }, &saved);
    std::printf("camera %s saved with code %d\n", qPrintable(record.id.toString()), savedOk ? 0 : 1);
    if (!savedOk)
        return 1;

    // Read it back: the server's cameras, made through the factory.
    WmVirtualCameraResourceList cameras;
    if (!callAndWait([&](auto handler) { return connection->getCameraManager()->getCameras(serverId, handler); },
            &cameras))
    {
        std::fprintf(stderr, "could not read the cameras\n");
        return 1;
    }
    bool found = false;
    for (const WmVirtualCameraResourcePtr& item: cameras)
        found = found || (item->getId() == record.id && item->getTypeId() == cameraType.id);
    std::printf("read back %d camera(s) of the server; ours %s\n", int(cameras.size()), found ? "found" : "missing");
    if (!found)
        return 1;

    // Another client adds a camera over REST; the notification tells this host.
    restCamera.parentId = serverId;
    restCamera.typeId = cameraType.id;
    restCamera.name = QStringLiteral("Lobby");
    restCamera.url = QStringLiteral("rtsp://192.0.2.11/stream");
    restCamera.physicalId = QStringLiteral("00-11-22-33-44-66");
    if (!saveCameraOverRest(url, restCamera))
    {
        std::fprintf(stderr, "the REST change failed\n");
        return 1;
    }
    auto notification = notified.get_future();
    if (notification.wait_for(kTimeout) != std::future_status::ready)
    {
        std::fprintf(stderr, "no notification of the REST change\n");
        return 1;
    }
    std::printf("notified: camera \"%s\" added over REST\n", qPrintable(notification.get()));

    // Connections go before their factory; the notifications stop first.
    connection->stopReceivingNotifications();
    QObject::disconnect(connection->getCameraManager().get(), nullptr, nullptr, nullptr);
    connection.reset();
    return 0;
}
