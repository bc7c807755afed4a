// A host program: connects to a server and saves a camera through the camera manager.
//
//     TRELLIS_PASSWORD=... save_camera http://127.0.0.1:7001
//
// The administrator's password comes from the environment, not the command line, where
// every user of the machine could read it. Exit code 0 when the camera was saved.
#include "ec2_connection_factory.h"

#include "common/abstract_ec_connection.h"
#include "common/resource/wm_resource.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>

#include <cstdio>
#include <future>
#include <memory>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: TRELLIS_PASSWORD=... %s http://HOST:PORT\n", argv[0]);
        return 2;
    }
    QUrl url(QString::fromLocal8Bit(argv[1]));
    url.setUserName(QStringLiteral("admin"));
    url.setPassword(QString::fromLocal8Bit(qgetenv("TRELLIS_PASSWORD")));

    // The library's root object, as every host gets it; the host owns it.
    std::unique_ptr<ec2::AbstractECConnectionFactory> factory(getConnectionFactory(Wm::PeerType::desktopClient));

    // Connect: the handler gets the connection (or an error code) once, on a library thread.
    std::promise<ec2::AbstractECConnectionPtr> connected;
    factory->connectAsync(url, ec2::ApiClientInfoData(), ec2::impl::makeHandler<ec2::AbstractECConnectionPtr>(
        [&connected](int /*requestId*/, ec2::ErrorCode code, const ec2::AbstractECConnectionPtr& connection)
        {
            connected.set_value(code == ec2::ErrorCode::ok ? connection : nullptr);
        }));
    ec2::AbstractECConnectionPtr connection = connected.get_future().get();
    if (!connection)
    {
        std::fprintf(stderr, "could not connect\n");
        return 1;
    }

    // The camera to save.
    ec2::ApiCameraData record;
    record.id = WmUuid::createUuid();
    record.name = QStringLiteral("Entrance");
    record.url = QStringLiteral("rtsp://192.0.2.10/stream");
    record.physicalId = QStringLiteral("00-11-22-33-44-55");
    const auto camera = WmVirtualCameraResourcePtr::create();
    camera->setRecord(record);

    // Save it through the camera manager: the request id comes back at once, the handler later.
    std::promise<ec2::ErrorCode> saved;
    const int requestId = connection->getCameraManager()->addCamera(camera,
        ec2::impl::makeHandler<WmVirtualCameraResourceList>(
            [&saved](int, ec2::ErrorCode code, const WmVirtualCameraResourceList&) { saved.set_value(code); }));
    const ec2::ErrorCode code = saved.get_future().get();
    std::printf("request %d: camera %s saved with code %d\n", requestId,
        qPrintable(camera->getId().toString()), int(code));

    connection.reset(); // connections go before their factory
    return code == ec2::ErrorCode::ok ? 0 : 1;
}
