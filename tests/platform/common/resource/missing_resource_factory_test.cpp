// A host that set no resource factory loses the cameras a server sends; the first loss in
// the process says so in one warning, and nothing is said while nothing is lost. Each
// test runs in a process of its own, so the one-time warning starts unsaid.
#include "common/resource/api_conversions.h"
#include "common/log/wm_log.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

int linesMentioning(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count(text));
}

TEST(MissingResourceFactory, dropsCamerasAndWarnsOnlyTheFirstTime)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("log.txt"));
    ASSERT_TRUE(WmLog::setOutputFile(log));
    WmLog::setLevel(WmLog::MainChannel, WmLog::Warning);

    WmVirtualCameraResourceList cameras;
    ec2::fromApiToResourceList(ec2::ApiCameraDataList(), &cameras, nullptr);
    EXPECT_EQ(0, linesMentioning(log, "No resource factory")) << "nothing was dropped";

    ec2::ApiCameraDataList records(2);
    records[0].id = WmUuid::createUuid();
    records[1].id = WmUuid::createUuid();
    for (int round = 0; round < 3; ++round)
    {
        ec2::fromApiToResourceList(records, &cameras, nullptr);
        EXPECT_TRUE(cameras.isEmpty());
    }
    WmLog::setOutputFile(QString());
    EXPECT_EQ(1, linesMentioning(log, "No resource factory"));
    EXPECT_EQ(1, linesMentioning(log, "setContext"));
}

} // namespace
