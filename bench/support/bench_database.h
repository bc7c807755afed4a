// BenchDatabase: a durable configuration database for benchmarks: a file database with
// the default durability (write-ahead log, default synchronous level) in a temporary
// directory of its own, with its transaction log and serializer, and the bare apply of a
// saveCamera change that the benchmarks take as their floor. Also the camera record the
// benchmarks save. The object owns its directory, manager and log; the manager is the
// process-wide instance while the object lives, so one lives at a time. One thread
// applies at a time.
#pragma once

#include "database/db_manager.h"
#include "database/transaction_log.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/api/api_camera_data.h"

#include <QtCore/QTemporaryDir>

namespace bench {

// Camera number n of a server: a new id each call, the rest derived from n.
ec2::ApiCameraData makeCamera(int n, const WmUuid& server,
    const WmUuid& typeId = WmUuid::fromArbitraryData("Camera-"));

class BenchDatabase
{
public:
    BenchDatabase();

    bool isOpen() const { return m_open; }
    QString path() const { return m_dir.path(); }

    // Saves camera number n in a database transaction of its own, in the calling thread:
    // stamp, encode, apply, commit; no mutex, no bus, no pool. False when it failed.
    bool applySaveCamera(int n);
    // Saves cameras first..first+count-1 in one database transaction, as a batch of the
    // group commit does (without its savepoints). False when one failed.
    bool applySaveCameras(int first, int count);
    // The write-ahead-log pages that `count` commits of `perCommit` saves each write, per
    // save, from an emptied log on; -1 when the log could not be measured.
    double walPagesPerSave(int* n, int count, int perCommit);
    int pageSize();

    ec2::WmDbManager& manager() { return m_manager; }
    ec2::WmTransactionLog& log() { return m_log; }
    ec2::WmUbjsonTransactionSerializer& serializer() { return m_serializer; }
    const WmUuid& serverId() const { return m_serverId; }

private:
    QTemporaryDir m_dir;
    ec2::WmDbManager m_manager;
    ec2::WmTransactionLog m_log{&m_manager};
    ec2::WmUbjsonTransactionSerializer m_serializer;
    const WmUuid m_serverId = WmUuid::createUuid();
    bool m_open = false;
};

} // namespace bench
