// The libFuzzer target for the server's settings file reader (loadServerConfig): the input
// is the file. Beside what the sanitizers catch, a file the reader accepts must mean what
// its lines say: every key line is a key the INI reader read (none swallowed into the
// value above it), and a report cycle is the exact product of its number and unit.
//
// Built only with clang and TRELLIS_BUILD_FUZZ, with the reader's source (the server
// core's) compiled in; run:
//     server_config_fuzz -detect_leaks=0 CORPUS_DIR
// Seeds: TRELLIS_FUZZ_WRITE_SEEDS=DIR server_config_fuzz (see fuzz_support.h).
#include "fuzz_support.h"

#include "streamhub_core/server_config.h"

#include "base/settings.h"
#include "reporting/ec2_statictics_reporter.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

QTemporaryDir* g_directory = nullptr;
int g_files = 0;

void fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(detail));
    std::abort();
}

// The keys the file's lines set, as "group/key" (top-level keys without a group), read the
// plain way: a line is a group, a comment or key=value, and ends at a line end.
QStringList keysOfLines(const QByteArray& content)
{
    QStringList keys;
    QString group;
    const QString text = QString::fromUtf8(content);
    for (QString line: text.split(QRegularExpression(QStringLiteral("[\r\n]"))))
    {
        line = line.trimmed();
        if (line.startsWith(QChar(0xFEFF)))
            line = line.mid(1).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
        {
            group = line.mid(1, line.size() - 2).trimmed();
            if (group.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
                group.clear();
            continue;
        }
        const QString key = line.left(line.indexOf(QLatin1Char('='))).trimmed();
        keys.append(group.isEmpty() ? key : group + QLatin1Char('/') + key);
    }
    return keys;
}

using Wide = unsigned __int128;

// The cycle's seconds in 128 bits: nothing wraps.
bool exactCycle(const QString& text, Wide* secs)
{
    Wide unit = 1;
    QString number = text;
    switch (text.isEmpty() ? 0 : text.back().unicode())
    {
        case 'm': unit = 60; break;
        case 'M': unit = 2592000; break;
        case 'h': case 'H': unit = 3600; break;
        case 'd': case 'D': unit = 86400; break;
        default: break;
    }
    if (unit != 1)
        number.chop(1);
    bool ok = false;
    const quint64 value = number.toULongLong(&ok, 10);
    *secs = Wide(value) * unit;
    return ok && value > 0;
}

void checkAccepted(const QString& path, const QByteArray& content, const streamhub::ServerConfig& config)
{
    QSettings settings(path, QSettings::IniFormat);
    const QStringList read = settings.allKeys();
    for (const QString& key: keysOfLines(content))
    {
        if (!read.contains(key))
            fail("a key line the INI reader did not read as a key", key);
    }
    const QString cycle = config.reporting.value(ec2::params::statisticsReportTimeCycle).toString();
    if (cycle.isEmpty())
        return;
    Wide exact = 0;
    quint64 secs = 0;
    if (!exactCycle(cycle, &exact) || !ec2::Ec2StaticticsReporter::cycleSecs(cycle, &secs) || exact != secs
        || secs > ec2::Ec2StaticticsReporter::kMaxCycleSec)
    {
        fail("an accepted report cycle that is not its number times its unit", cycle);
    }
}

std::vector<QByteArray> seeds()
{
    const QByteArray peer = "{00000001-0000-4000-8000-000000000000}";
    return {
        "; settings\nadminPassword=secret\nrealm=site\nlogLevel=0:debug,3:info\nmaxConnections=64\n"
        "maxBodyBytes=1048576\nheadTimeoutMs=2000\nsystemName=\"sys 1\"\npeers=http://127.0.0.1:7002,"
        "https://127.0.0.1:7003\nallowedPeers=" + peer + "\nsyncTimeoutMs=60000\n",
        "[library]\necDbReadOnly=false\necInternetTimeServers=\"127.0.0.1:37, 127.0.0.2\"\n"
        "ecInternetSyncTimePeriodSec=3600\n[General]\nrealm=x\n",
        "[reporting]\nstatisticsServerUrl=http://127.0.0.1:8080/stats\nuploadUser=zr\nuploadPassword=p\n"
        "reportCycle=30d\n",
        "[reporting]\nreportCycle=49710d\n",
        "realm=\"a;b\" ; comment \"\nallowedPeers=" + peer + "\r\nbackupDirectory=/srv/backups\\\\\n",
    };
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::writeSeedsIfAsked(seeds);
    fuzz::silenceLog();
    new QCoreApplication(*argc, *argv); // lives as long as the process
    const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    g_directory = new QTemporaryDir(base + QStringLiteral("/trellis-config-fuzz-XXXXXX"));
    if (!g_directory->isValid())
        std::abort();
    std::atexit([] { delete g_directory; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    // A file of its own each: the INI reader caches what it read by file name.
    const QString path = g_directory->filePath(QStringLiteral("streamhub%1.ini").arg(++g_files));
    const QByteArray content = fuzz::bytesOf(data, size);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            std::abort();
    }
    streamhub::ServerConfig config;
    QString error;
    if (streamhub::loadServerConfig(path, &config, &error))
        checkAccepted(path, content, config);
    QFile::remove(path);
    return 0;
}
