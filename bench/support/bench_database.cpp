#include "bench_database.h"

#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtSql/QSqlQuery>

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

bool BenchDatabase::applySaveCameras(int first, int count)
{
    WmDbHelper::WmDbTransactionLocker locker(m_manager.getTransaction());
    for (int n = first; n < first + count; ++n)
    {
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, makeCamera(n, m_serverId));
        m_log.fillPersistentInfo(tran);
        if (m_manager.executeTransactionNoLock(tran, m_serializer.serializedTransaction(tran)) != ErrorCode::ok)
            return false;
    }
    return locker.commit();
}

int BenchDatabase::pageSize()
{
    QSqlQuery query(m_manager.connection());
    return query.exec(QStringLiteral("PRAGMA page_size")) && query.next() ? query.value(0).toInt() : 0;
}

double BenchDatabase::walPagesPerSave(int* n, int count, int perCommit)
{
    // The background checkpointer would otherwise hold a snapshot the truncate waits for, or
    // let the log start over from its beginning partway through the count.
    const WmWalCheckpointer::Pause pause(&m_manager.checkpointer());
    const QString wal = m_manager.dbFileName() + QStringLiteral("-wal");
    {
        // The row is (busy, log frames, frames checkpointed): busy means it did not truncate.
        QSqlQuery checkpoint(m_manager.connection());
        if (!checkpoint.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) || !checkpoint.next()
            || checkpoint.value(0).toInt() != 0 || QFileInfo(wal).size() != 0)
        {
            return -1;
        }
    }
    for (int i = 0; i < count; ++i)
    {
        if (!applySaveCameras(*n + 1, perCommit))
            return -1;
        *n += perCommit;
    }
    // A frame is a 24-byte header and one page; the log starts with a 32-byte header. While
    // paused, a commit that leaves the log past the checkpoint threshold checkpoints it, and the
    // next one writes it from its beginning: the size then no longer counts the frames.
    const qint64 frames = (QFileInfo(wal).size() - 32) / (24 + pageSize());
    if (frames >= m_manager.checkpointer().inlinePassivePages())
        return -1;
    return double(frames) / (count * perCommit);
}

} // namespace bench
