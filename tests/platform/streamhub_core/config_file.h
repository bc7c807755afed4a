// A settings file for a test of the server's settings reader: a new file each call (the
// INI reader caches what it read by file name), readable by its owner alone as the server
// expects. A test's QTemporaryDir owns it.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace test {

inline QString writeConfig(const QTemporaryDir& dir, const QByteArray& content)
{
    static int count = 0;
    const QString path = dir.filePath(QStringLiteral("streamhub%1.ini").arg(++count));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    EXPECT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    return path;
}

} // namespace test
