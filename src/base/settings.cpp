#include "settings.h"

#include "common/http/wm_tls_context.h"
#include "common/log/wm_log.h"

namespace ec2 {

namespace params {
const QString dbReadOnly = QStringLiteral("ecDbReadOnly");
const QString internetSyncTimePeriodSec = QStringLiteral("ecInternetSyncTimePeriodSec");
const QString maxInternetTimeSyncRetryPeriodSec = QStringLiteral("ecMaxInternetTimeSyncRetryPeriodSec");
const QString backupDirectory = QStringLiteral("ecBackupDirectory");
const QString internetTimeServers = QStringLiteral("ecInternetTimeServers");
const QString statisticsServerUrl = QStringLiteral("ecStatisticsServerUrl");
const QString statisticsUploadUser = QStringLiteral("ecStatisticsUploadUser");
const QString statisticsUploadPassword = QStringLiteral("ecStatisticsUploadPassword");
const QString statisticsReportTimeCycle = QStringLiteral("ecStatisticsReportTimeCycle");
const QString sslCaFile = QStringLiteral("ecSslCaFile");
const QString sslPinnedCertificates = QStringLiteral("ecSslPinnedCertificates");
} // namespace params

namespace {

// Appliance boards that boot from an SD card keep their database read-only. This
// platform has no such board, so the fallback is always false.
bool boardFallbackReadOnly()
{
    return false;
}

// The HTTP clients' trust for https URLs. What cannot be used trusts nobody: a typing error
// must not leave every certificate the system trusts good enough for a peer.
void applyClientTrust(const Settings::ParamsMap& settings)
{
    WmTlsContext::Trust trust;
    trust.caFile = settings.value(params::sslCaFile).toString().trimmed();
    QString error;
    bool usable = WmTlsContext::parsePins(settings.value(params::sslPinnedCertificates).toString(),
        &trust.pinnedSha256, &error);
    if (!usable)
        WmTlsContext::setClientTrust(WmTlsContext::Trust::nobody(), nullptr);
    else
        usable = WmTlsContext::setClientTrust(trust, &error);
    if (!usable)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("Settings: %1; https connections trust no "
            "certificate until it is mended").arg(error));
    }
}

} // namespace

void Settings::loadParams(ParamsMap params)
{
    applyClientTrust(params);
    QMutexLocker lock(&m_mutex);
    m_params.swap(params);
}

bool Settings::dbReadOnly() const
{
    const bool fallback = boardFallbackReadOnly();
    QMutexLocker lock(&m_mutex);
    const auto it = m_params.constFind(params::dbReadOnly);
    if (it == m_params.constEnd())
        return fallback;
    if (it->type() == QVariant::Bool)
        return it->toBool();
    return it->canConvert<bool>() ? it->toBool() : false;
}

quint64 Settings::seconds(const QString& key, quint64 defaultValue) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_params.constFind(key);
    if (it == m_params.constEnd())
        return defaultValue;
    bool ok = false;
    const quint64 value = it->toULongLong(&ok);
    // A value that is no number keeps the default: a zero period would make timers spin.
    return ok && value > 0 ? value : defaultValue;
}

quint64 Settings::internetSyncTimePeriodSec(quint64 defaultValue) const
{
    return seconds(params::internetSyncTimePeriodSec, defaultValue);
}

quint64 Settings::maxInternetTimeSyncRetryPeriodSec(quint64 defaultValue) const
{
    return seconds(params::maxInternetTimeSyncRetryPeriodSec, defaultValue);
}

QVariant Settings::value(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_params.value(key);
}

} // namespace ec2
