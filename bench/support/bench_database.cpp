#include "bench_database.h"

#include <QtCore/QUrl>

namespace bench {

using namespace ec2;

ApiCameraData makeCamera(int n, const WmUuid& server, const WmUuid& typeId)
{
    ApiCameraData camera;
    camera.id = WmUuid::createUuid();
    camera.parentId = server;
    camera.typeId = typeId;
    camera.name = QStringLiteral("Camera %1").arg(n);
    camera.url = QStringLiteral("rtsp://127.0.0.1/stream%1").arg(n);
    camera.vendor = QStringLiteral("Vendor");
    camera.mac = QStringLiteral("00-11-22-33-44-%1").arg(n % 100, 2, 10, QLatin1Char('0'));
    camera.model = QStringLiteral("Model X");
    camera.physicalId = camera.mac;
    return camera;
}

BenchDatabase::BenchDatabase()
{
    m_open = m_dir.isValid() && m_manager.init(nullptr, QUrl::fromLocalFile(m_dir.path()));
}

bool BenchDatabase::applySaveCamera(int n)
{
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, makeCamera(n, m_serverId));
    WmDbHelper::WmDbTransactionLocker locker(m_manager.getTransaction());
    m_log.fillPersistentInfo(tran);
    return m_manager.executeTransactionNoLock(tran, m_serializer.serializedTransaction(tran)) == ErrorCode::ok
        && locker.commit();
}

} // namespace bench
