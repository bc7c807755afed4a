// The base of the library (src/base): the host's settings, the library's one thread pool and
// the rate-limited warning for refused peer input. Any subsystem may use it; it uses nothing
// of the library, only the platform.
//
// Settings: the host's configuration for the library, a key/value map handed over in
// one piece and read through typed accessors. Owned by the connection factory and
// reachable process-wide through instance(). Any thread; the settings mutex is held only
// around a lookup or a replacement and no other lock is taken under it.
#pragma once

#include "common/concurrency/singleton.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace ec2 {

namespace params {
extern const QString dbReadOnly;                       // "ecDbReadOnly"
extern const QString internetSyncTimePeriodSec;        // "ecInternetSyncTimePeriodSec"
extern const QString maxInternetTimeSyncRetryPeriodSec; // "ecMaxInternetTimeSyncRetryPeriodSec"
// RFC 868 time servers, "host[:port]" separated by commas; empty: no internet time.
extern const QString internetTimeServers;              // "ecInternetTimeServers"
// The one directory dumpDatabaseToFile may write to; "<database directory>/backups" when absent.
extern const QString backupDirectory;                  // "ecBackupDirectory"
// Reporting: the statistics server's base URL (empty: nothing is ever sent), the user and
// credential of the uploads, and the report cycle used while the administrators set none.
extern const QString statisticsServerUrl;              // "ecStatisticsServerUrl"
extern const QString statisticsUploadUser;             // "ecStatisticsUploadUser"
extern const QString statisticsUploadPassword;         // "ecStatisticsUploadPassword"
extern const QString statisticsReportTimeCycle;        // "ecStatisticsReportTimeCycle"
// Whom the library's HTTP clients trust over https (servers, peers): a PEM file of CA
// certificates, and SHA-256 fingerprints of certificates trusted as they are, separated by
// commas. Neither: the system's CA store. A value that cannot be used trusts nobody.
extern const QString sslCaFile;                        // "ecSslCaFile"
extern const QString sslPinnedCertificates;            // "ecSslPinnedCertificates"
} // namespace params

class Settings: public Singleton<Settings>
{
public:
    using ParamsMap = QMap<QString, QVariant>;

    // Replaces the whole map; keys missing from the new one are gone. Sets the process's
    // TLS client trust from the ssl keys (an error is logged when it cannot be used).
    void loadParams(ParamsMap params);

    bool dbReadOnly() const;
    quint64 internetSyncTimePeriodSec(quint64 defaultValue) const;
    quint64 maxInternetTimeSyncRetryPeriodSec(quint64 defaultValue) const;

    // Any value as the host gave it; an invalid variant when absent.
    QVariant value(const QString& key) const;

private:
    quint64 seconds(const QString& key, quint64 defaultValue) const;

    mutable QMutex m_mutex;
    ParamsMap m_params;
};

} // namespace ec2
