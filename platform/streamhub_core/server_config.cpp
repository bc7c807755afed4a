#include "server_config.h"

#include "reporting/ec2_statictics_reporter.h"
#include "base/data_bounds.h"
#include "base/settings.h"

#include "common/log/wm_log.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QUrl>

#include <iterator>
#include <utility>
#include <vector>

namespace streamhub {
namespace {

// A positive number within the limit, or the default when the key is absent.
template<class T>
bool readLimit(const QSettings& settings, const char* key, qint64 maximum, T* value, QString* error)
{
    const QString name = QLatin1String(key);
    if (!settings.contains(name))
        return true;
    bool ok = false;
    const qint64 number = settings.value(name).toString().toLongLong(&ok);
    if (!ok || number <= 0 || number > maximum)
    {
        *error = QStringLiteral("%1 needs a number from 1 to %2").arg(name).arg(maximum);
        return false;
    }
    *value = T(number);
    return true;
}

// A value as its text; an unquoted value with commas (which the INI reader splits) joined again.
QString text(const QSettings& settings, const char* key)
{
    const QVariant value = settings.value(QLatin1String(key));
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

const char* const kTopKeys[] = {
    "adminPassword", "realm", "backupDirectory", "logLevel", "logFile", "maxConnections", "maxBodyBytes",
    "maxHeaderBytes", "maxBodyBytesInMemory", "maxUnauthenticatedConnections", "maxWorkerThreads",
    "maxTransactionConnectionsPerUser", "headTimeoutMs", "keepAliveTimeoutMs", "systemName", "peers", "allowedPeers",
    "syncTimeoutMs",
};

// [reporting] keys and the library's settings keys they become.
const std::pair<const char*, const QString*> kReportingKeys[] = {
    {"statisticsServerUrl", &ec2::params::statisticsServerUrl},
    {"uploadUser", &ec2::params::statisticsUploadUser},
    {"uploadPassword", &ec2::params::statisticsUploadPassword},
    {"reportCycle", &ec2::params::statisticsReportTimeCycle},
};

bool isReportingKey(const QString& key)
{
    for (const auto& known: kReportingKeys)
    {
        if (key == QLatin1String(known.first))
            return true;
    }
    return false;
}

bool readReporting(QSettings& settings, QMap<QString, QVariant>* reporting, QString* error)
{
    settings.beginGroup(QStringLiteral("reporting"));
    for (const auto& [key, libraryKey]: kReportingKeys)
    {
        const QString value = text(settings, key);
        if (!settings.contains(QLatin1String(key)))
            continue;
        reporting->insert(*libraryKey, value);
    }
    settings.endGroup();
    const QString url = reporting->value(ec2::params::statisticsServerUrl).toString();
    const QUrl parsed(url, QUrl::StrictMode);
    if (!url.isEmpty() && (!parsed.isValid() || parsed.scheme() != QLatin1String("http") || parsed.host().isEmpty()
        || !parsed.userInfo().isEmpty()))
    {
        *error = QStringLiteral("statisticsServerUrl in [reporting] needs an http URL with a host and no user");
        return false;
    }
    const QString cycle = reporting->value(ec2::params::statisticsReportTimeCycle).toString();
    if (!cycle.isEmpty() && ec2::Ec2StaticticsReporter::secsWithPostfix(cycle, 0) == 0)
    {
        *error = QStringLiteral("reportCycle in [reporting] needs a number of seconds, or of minutes (m), "
            "hours (h), days (d) or months (M)");
        return false;
    }
    return true;
}

const QString* const kLibraryKeys[] = {&ec2::params::dbReadOnly, &ec2::params::internetSyncTimePeriodSec,
    &ec2::params::maxInternetTimeSyncRetryPeriodSec, &ec2::params::internetTimeServers};

// The library's keys: the plain ones, then the data bounds.
std::vector<const QString*> libraryKeys()
{
    std::vector<const QString*> keys(std::begin(kLibraryKeys), std::end(kLibraryKeys));
    const auto& bounds = ec2::WmDataBounds::settingsKeys();
    keys.insert(keys.end(), bounds.begin(), bounds.end());
    return keys;
}

bool isLibraryKey(const QString& key)
{
    for (const QString* known: libraryKeys())
    {
        if (key == *known)
            return true;
    }
    return false;
}

// A data bound is a number the library takes; anything else would leave the default in
// place without a word.
bool checkDataBounds(const QMap<QString, QVariant>& library, QString* error)
{
    for (const QString* key: ec2::WmDataBounds::settingsKeys())
    {
        if (!library.contains(*key))
            continue;
        bool ok = false;
        const qint64 number = library.value(*key).toString().trimmed().toLongLong(&ok);
        if (!ok || number <= 0 || number > ec2::WmDataBounds::kLargestBound)
        {
            *error = QStringLiteral("%1 in [library] needs a number from 1 to %2")
                .arg(*key).arg(ec2::WmDataBounds::kLargestBound);
            return false;
        }
    }
    return true;
}

bool isTopKey(const QString& key)
{
    for (const char* known: kTopKeys)
    {
        if (key == QLatin1String(known))
            return true;
    }
    return false;
}

// Every line of the file is a comment, a group "[general]" or "[library]", or a known key
// with '=': a typing error in a key is refused rather than silently ignored.
bool checkLayout(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    {
        *error = QStringLiteral("cannot read the config file %1").arg(path);
        return false;
    }
    QString group;
    int number = 0;
    while (!file.atEnd())
    {
        QString line = QString::fromUtf8(file.readLine()).trimmed();
        ++number;
        if (number == 1 && line.startsWith(QChar(0xFEFF)))
            line = line.mid(1).trimmed(); // a byte-order mark some editors write
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        const QString where = QStringLiteral("config file %1, line %2").arg(path).arg(number);
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
        {
            group = line.mid(1, line.size() - 2).trimmed();
            if (group.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
                group.clear();
            if (!group.isEmpty() && group != QLatin1String("library") && group != QLatin1String("reporting"))
            {
                *error = QStringLiteral("%1: unknown group [%2]; only [library] and [reporting] are known")
                    .arg(where, group.left(80));
                return false;
            }
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
        {
            *error = QStringLiteral("%1: not an INI line (key=value expected)").arg(where);
            return false;
        }
        const QString key = line.left(equals).trimmed();
        const bool known = group.isEmpty() ? isTopKey(key)
            : group == QLatin1String("library") ? isLibraryKey(key) : isReportingKey(key);
        if (!known)
        {
            *error = QStringLiteral("%1: unknown key '%2'%3").arg(where, key.left(80),
                group.isEmpty() ? QString() : QStringLiteral(" in [%1]").arg(group));
            return false;
        }
    }
    return true;
}

} // namespace

QStringList serverConfigKeys(const QString& group)
{
    QStringList keys;
    if (group.isEmpty())
    {
        for (const char* key: kTopKeys)
            keys.append(QLatin1String(key));
    }
    else if (group == QLatin1String("library"))
    {
        for (const QString* key: libraryKeys())
            keys.append(*key);
    }
    else if (group == QLatin1String("reporting"))
    {
        for (const auto& known: kReportingKeys)
            keys.append(QLatin1String(known.first));
    }
    return keys;
}

bool loadServerConfig(const QString& path, ServerConfig* config, QString* error)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable())
    {
        *error = QStringLiteral("cannot read the config file %1").arg(path);
        return false;
    }
    if (!checkLayout(path, error))
        return false;
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
    {
        *error = QStringLiteral("the config file %1 is not a valid INI file").arg(path);
        return false;
    }
    ServerConfig result;
    result.adminPassword = text(settings, "adminPassword");
    result.realm = text(settings, "realm");
    result.backupDirectory = text(settings, "backupDirectory");
    result.logLevel = text(settings, "logLevel");
    result.logFile = text(settings, "logFile");
    result.systemName = text(settings, "systemName");
    for (const QString& peer: text(settings, "peers").split(QLatin1Char(','), Qt::SkipEmptyParts))
    {
        const QUrl url(peer.trimmed(), QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()
            || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        {
            *error = QStringLiteral("config file %1: peers needs http or https URLs with a host, "
                "separated by commas").arg(path);
            return false;
        }
        result.peers.push_back(url);
    }
    for (const QString& peer: text(settings, "allowedPeers").split(QLatin1Char(','), Qt::SkipEmptyParts))
    {
        const WmUuid id = WmUuid::fromString(peer.trimmed());
        if (id.isNull())
        {
            *error = QStringLiteral("config file %1: allowedPeers needs server ids separated by commas").arg(path);
            return false;
        }
        result.allowedPeers.insert(id);
    }
    if (!result.logLevel.isEmpty() && !WmLog::isValidLevelText(result.logLevel, error))
    {
        *error = QStringLiteral("config file %1: %2").arg(path, *error);
        return false;
    }
    if (!readLimit(settings, "maxConnections", 100000, &result.http.maxConnections, error)
        || !readLimit(settings, "maxBodyBytes", qint64(1) << 34, &result.http.maxBodyBytes, error)
        || !readLimit(settings, "maxHeaderBytes", 16 * 1024 * 1024, &result.http.maxHeaderBytes, error)
        || !readLimit(settings, "maxBodyBytesInMemory", qint64(1) << 40, &result.http.maxBodyBytesInMemory, error)
        || !readLimit(settings, "maxUnauthenticatedConnections", 100000, &result.http.maxUnauthenticatedConnections, error)
        || !readLimit(settings, "maxWorkerThreads", 4096, &result.http.maxWorkerThreads, error)
        || !readLimit(settings, "maxTransactionConnectionsPerUser", 100000,
            &result.http.maxTransactionConnectionsPerUser, error)
        || !readLimit(settings, "headTimeoutMs", 3600 * 1000, &result.http.headTimeoutMs, error)
        || !readLimit(settings, "keepAliveTimeoutMs", 3600 * 1000, &result.http.keepAliveTimeoutMs, error)
        || !readLimit(settings, "syncTimeoutMs", 24 * 3600 * 1000, &result.syncTimeoutMs, error))
    {
        *error = QStringLiteral("config file %1: %2").arg(path, *error);
        return false;
    }
    settings.beginGroup(QStringLiteral("library"));
    // As text: "a,b" unquoted reads as a list, which the library would take as empty.
    for (const QString& key: settings.childKeys())
        result.library.insert(key, text(settings, key.toUtf8().constData()));
    settings.endGroup();
    if (!checkDataBounds(result.library, error))
    {
        *error = QStringLiteral("config file %1: %2").arg(path, *error);
        return false;
    }
    if (!readReporting(settings, &result.reporting, error))
    {
        *error = QStringLiteral("config file %1: %2").arg(path, *error);
        return false;
    }
    const bool holdsSecret = !result.adminPassword.isEmpty()
        || !result.reporting.value(ec2::params::statisticsUploadPassword).toString().isEmpty();
    result.readableByOthers = holdsSecret
        && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther));
    *config = result;
    return true;
}

} // namespace streamhub
