#include "server_config.h"

#include <QtCore/QFileInfo>
#include <QtCore/QSettings>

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

} // namespace

bool loadServerConfig(const QString& path, ServerConfig* config, QString* error)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable())
    {
        *error = QStringLiteral("cannot read the config file %1").arg(path);
        return false;
    }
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
    if (!readLimit(settings, "maxConnections", 100000, &result.http.maxConnections, error)
        || !readLimit(settings, "maxBodyBytes", qint64(1) << 34, &result.http.maxBodyBytes, error)
        || !readLimit(settings, "maxHeaderBytes", 16 * 1024 * 1024, &result.http.maxHeaderBytes, error)
        || !readLimit(settings, "maxBodyBytesInMemory", qint64(1) << 40, &result.http.maxBodyBytesInMemory, error)
        || !readLimit(settings, "maxUnauthenticatedConnections", 100000, &result.http.maxUnauthenticatedConnections, error)
        || !readLimit(settings, "maxWorkerThreads", 4096, &result.http.maxWorkerThreads, error)
        || !readLimit(settings, "headTimeoutMs", 3600 * 1000, &result.http.headTimeoutMs, error)
        || !readLimit(settings, "keepAliveTimeoutMs", 3600 * 1000, &result.http.keepAliveTimeoutMs, error))
    {
        *error = QStringLiteral("config file %1: %2").arg(path, *error);
        return false;
    }
    settings.beginGroup(QStringLiteral("library"));
    for (const QString& key: settings.childKeys())
        result.library.insert(key, settings.value(key));
    settings.endGroup();
    result.readableByOthers = !result.adminPassword.isEmpty()
        && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther));
    *config = result;
    return true;
}

} // namespace streamhub
