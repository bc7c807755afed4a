/*
 * Serves fixed identity strings and one changeable value, the realm, whose reads and writes share
 * a mutex.
 */
#include "wm_app_info.h"

#include <QtCore/QMutex>

namespace WmAppInfo {
namespace {

QMutex g_mutex;
QString g_realm = QStringLiteral("trellis");

} // namespace

QString applicationVersion() { return QStringLiteral("2.3.0.0"); }
QString applicationRevision() { return QStringLiteral("0"); }
QString applicationName() { return QStringLiteral("streamhub"); }
QString productNameShort() { return QStringLiteral("streamhub"); }
QString customizationName() { return QStringLiteral("default"); }
bool isBeta() { return false; }

QString realm()
{
    QMutexLocker lock(&g_mutex);
    // The returned copy is made before the locker releases the mutex, so a concurrent setRealm
    // cannot disturb it.
    return g_realm;
}

void setRealm(const QString& value)
{
    QMutexLocker lock(&g_mutex);
    g_realm = value;
}

} // namespace WmAppInfo
