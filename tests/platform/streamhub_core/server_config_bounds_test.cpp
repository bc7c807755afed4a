// The bounds that share the server among its clients and users, as the settings file sets
// them: each key's default when absent, a value taken, and the values refused with the key.
#include "streamhub_core/server_config.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <functional>

namespace {

using streamhub::ServerConfig;

// Checks numeric settings through one table, where each row pairs a key with a getter for the
// ServerConfig field it fills, its default and its largest accepted value. The fixture writes a
// one-line settings file and loads it, and the single test runs each row through absent, accepted
// and refused values. The smallest accepted value is 1 for every row, so the table has no column
// for it. A new bound of that kind needs only a new row.
struct Bound
{
    const char* key;
    // Returning qint64 lets plain counts and the chrono timeout's count() be compared in the same
    // way.
    std::function<qint64(const ServerConfig&)> value;
    qint64 defaultValue;
    qint64 largest;
};

const Bound kBounds[] = {
    {"maxUnauthenticatedConnections", [](const ServerConfig& c) { return c.http.maxUnauthenticatedConnections; },
        4096, 100000},
    {"maxWorkerThreads", [](const ServerConfig& c) { return c.http.maxWorkerThreads; }, 256, 4096},
    {"maxLingeringConnections", [](const ServerConfig& c) { return c.http.maxLingeringConnections; }, 256, 100000},
    {"lingerTimeoutMs", [](const ServerConfig& c) { return c.http.lingerTimeoutMs; }, 5000, 600000},
    {"maxQueuedUpdatesPerUser", [](const ServerConfig& c) { return c.updates.maxQueuedPerUser; }, 64, 100000},
    {"updateStartTimeoutMs", [](const ServerConfig& c) { return qint64(c.updates.startTimeout.count()); },
        20000, 3600000},
    {"maxUpdateItems", [](const ServerConfig& c) { return c.updates.maxItemsPerUpdate; }, 10000, 100000000},
};

class ServerConfigBoundsTest: public ::testing::Test
{
protected:
    // The file holding just that line; false and the error when it is refused.
    bool load(const QByteArray& line, ServerConfig* config, QString* error)
    {
        // Each load reuses this path, so the file is truncated to keep an earlier line from
        // staying behind.
        const QString path = m_dir.filePath(QStringLiteral("bounds.ini"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write(line + '\n');
        // Closing flushes the buffered line to disk before loadServerConfig opens the file by its
        // path.
        file.close();
        return streamhub::loadServerConfig(path, config, error);
    }

    QTemporaryDir m_dir;
};

TEST_F(ServerConfigBoundsTest, EachBoundHasItsDefaultItsRangeAndItsKey)
{
    for (const Bound& bound: kBounds)
    {
        const QByteArray key(bound.key);
        ServerConfig config;
        QString error;
        // A semicolon starts a comment in the settings file, so this load sets no key.
        ASSERT_TRUE(load("; nothing set", &config, &error)) << error.toStdString();
        EXPECT_EQ(bound.defaultValue, bound.value(config)) << bound.key;

        // Both ends of the range are inclusive: for maxWorkerThreads, 1 and 4096 load, while 0 and
        // 4097 are refused below.
        for (const qint64 taken: {qint64(1), bound.largest})
        {
            ASSERT_TRUE(load(key + '=' + QByteArray::number(taken), &config, &error)) << error.toStdString();
            EXPECT_EQ(taken, bound.value(config)) << bound.key;
        }
        for (const QByteArray& refused: {QByteArray("0"), QByteArray("-5"), QByteArray::number(bound.largest + 1),
            QByteArray("many")})
        {
            EXPECT_FALSE(load(key + '=' + refused, &config, &error)) << bound.key << '=' << refused.toStdString();
            // The message must name the key for text that is no number as well as for numbers out
            // of range.
            EXPECT_TRUE(error.contains(QLatin1String(bound.key))) << error.toStdString();
        }
    }
}

} // namespace
