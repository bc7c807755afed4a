/*
 * Normalises directory paths and removes directory trees.
 */
#include "wm_file.h"

#include <QtCore/QDir>

QString closeDirPath(const QString& path)
{
    if (path.isEmpty())
        return path;
    QString result = QDir::fromNativeSeparators(path);
    // Stops at one character, so "///" becomes "/" and not an empty path, while "a//" becomes "a"
    // and ends as "a/".
    while (result.size() > 1 && result.endsWith(QLatin1Char('/')))
        result.chop(1);
    if (result == QLatin1String("/"))
        return result;
    return result + QLatin1Char('/');
}

bool removeDir(const QString& path)
{
    QDir dir(path);
    if (!dir.exists())
        return true;
    return dir.removeRecursively();
}
