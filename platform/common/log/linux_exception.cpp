/*
 * Keeps the crash directory and binary name in globals behind one mutex; the getters return values
 * built under the lock, so no caller reads a string while it is replaced.
 */
#include "linux_exception.h"

#include <QtCore/QMutex>

namespace linux_exception {
namespace {

QMutex g_mutex;
QString g_directory;
// Used in the pattern until setCrashDirectory replaces it.
QString g_binaryName = QStringLiteral("streamhub");

} // namespace

void setCrashDirectory(const QString& directory, const QString& binaryName)
{
    QMutexLocker lock(&g_mutex);
    g_directory = directory;
    g_binaryName = binaryName;
}

QString getCrashDirectory()
{
    QMutexLocker lock(&g_mutex);
    return g_directory;
}

QString getCrashPattern()
{
    QMutexLocker lock(&g_mutex);
    return g_binaryName + QLatin1String("_*.crash");
}

} // namespace linux_exception
