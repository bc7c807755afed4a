// File helpers of the common library: directory paths and recursive removal.
// Stateless; any thread.
#pragma once

#include <QtCore/QString>

// The path with exactly one trailing "/" (an empty path stays empty).
QString closeDirPath(const QString& path);

// Removes a directory with everything in it; true when it is gone (or never existed).
bool removeDir(const QString& path);
