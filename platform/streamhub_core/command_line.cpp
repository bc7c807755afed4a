#include "command_line.h"

#include <QtCore/QCommandLineParser>
#include <QtNetwork/QHostAddress>

namespace streamhub {
namespace {

const QCommandLineOption kDataDir(QStringLiteral("data-dir"), QString(), QStringLiteral("DIR"));
const QCommandLineOption kListen(QStringLiteral("listen"), QString(), QStringLiteral("HOST:PORT"));
const QCommandLineOption kPeer(QStringLiteral("peer"), QString(), QStringLiteral("URL"));
const QCommandLineOption kSystemName(QStringLiteral("system-name"), QString(), QStringLiteral("NAME"));
const QCommandLineOption kConfig(QStringLiteral("config"), QString(), QStringLiteral("FILE"));
const QCommandLineOption kHelp(QStringList{QStringLiteral("h"), QStringLiteral("help")});
const QCommandLineOption kVersion(QStringLiteral("version"));

bool parsePeer(const QString& text, QUrl* url)
{
    const QUrl parsed(text, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;
    if (parsed.scheme() != QLatin1String("http") && parsed.scheme() != QLatin1String("https"))
        return false;
    *url = parsed;
    return true;
}

} // namespace

bool parseListenAddress(const QString& text, QString* host, quint16* port, QString* reason)
{
    const auto refuse = [reason](const QString& why)
        {
            if (reason)
                *reason = why;
            return false;
        };
    const QString badHost = QStringLiteral(
        "HOST must be an IP address (127.0.0.1, 0.0.0.0, [::1], [::]) or localhost");
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return refuse(QStringLiteral("it needs HOST:PORT"));
    QString hostPart = text.left(colon);
    if (hostPart.startsWith(QLatin1Char('[')))
    {
        if (!hostPart.endsWith(QLatin1Char(']')) || hostPart.size() < 3)
            return refuse(badHost);
        hostPart = hostPart.mid(1, hostPart.size() - 2);
    }
    else if (hostPart.contains(QLatin1Char(':')))
    {
        return refuse(QStringLiteral("an IPv6 address needs its brackets, as in [::1]:7001"));
    }
    const QString portPart = text.mid(colon + 1);
    bool ok = false;
    const uint value = portPart.toUInt(&ok);
    if (!ok || value > 65535 || portPart.isEmpty() || !portPart.at(0).isDigit())
        return refuse(QStringLiteral("PORT must be a number from 0 to 65535"));
    // The listener binds an address, it does not look names up.
    if (hostPart != QLatin1String("localhost") && QHostAddress(hostPart).isNull())
        return refuse(badHost);
    *host = hostPart;
    *port = quint16(value);
    return true;
}

bool parseCommandLine(const QStringList& arguments, CommandLine* commandLine, QString* error)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions({kDataDir, kListen, kPeer, kSystemName, kConfig, kHelp, kVersion});
    if (!parser.parse(arguments))
    {
        *error = parser.errorText();
        return false;
    }
    if (!parser.positionalArguments().isEmpty())
    {
        *error = QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
        return false;
    }
    CommandLine result;
    result.help = parser.isSet(kHelp);
    result.version = parser.isSet(kVersion);
    for (const QCommandLineOption* single: {&kDataDir, &kListen, &kSystemName, &kConfig})
    {
        if (parser.values(*single).size() > 1)
        {
            *error = QStringLiteral("--%1 given more than once").arg(single->names().first());
            return false;
        }
    }
    if (parser.isSet(kDataDir))
    {
        result.dataDir = parser.value(kDataDir);
        if (result.dataDir.isEmpty())
        {
            *error = QStringLiteral("--data-dir needs a directory");
            return false;
        }
    }
    QString reason;
    if (parser.isSet(kListen)
        && !parseListenAddress(parser.value(kListen), &result.listenHost, &result.listenPort, &reason))
    {
        *error = QStringLiteral("--listen '%1': %2").arg(parser.value(kListen), reason);
        return false;
    }
    for (const QString& text: parser.values(kPeer))
    {
        QUrl url;
        if (!parsePeer(text, &url))
        {
            *error = QStringLiteral("--peer needs an http or https URL with a host");
            return false;
        }
        result.peers.push_back(url);
    }
    if (parser.isSet(kSystemName))
    {
        result.systemName = parser.value(kSystemName);
        if (result.systemName.isEmpty())
        {
            *error = QStringLiteral("--system-name needs a name");
            return false;
        }
    }
    if (parser.isSet(kConfig))
    {
        result.configFile = parser.value(kConfig);
        if (result.configFile.isEmpty())
        {
            *error = QStringLiteral("--config needs a file");
            return false;
        }
    }
    *commandLine = result;
    return true;
}

QString usage()
{
    return QStringLiteral(
        "Usage: streamhub [--data-dir DIR] [--listen HOST:PORT] [--peer URL]... [--system-name NAME]\n"
        "                 [--config FILE] [--version]\n"
        "\n"
        "Serves the configuration database in DIR over HTTP with Digest authentication.\n"
        "\n"
        "  --data-dir DIR       where the database and its files live (default ./data)\n"
        "  --listen HOST:PORT   IP address and port to serve on (default 127.0.0.1:7001); HOST is an\n"
        "                       IP literal such as 127.0.0.1, 0.0.0.0 (every IPv4 address), [::1]\n"
        "                       or [::] (every address), or localhost; port 0 picks a free port\n"
        "  --peer URL           http(s) URL of another server of the system (repeatable): this\n"
        "                       server connects to it and they exchange every change\n"
        "  --system-name NAME   the system this server belongs to; servers of one system share it,\n"
        "                       and a peer naming another system is refused; a name an\n"
        "                       administrator set later (changeSystemName) wins until this one\n"
        "                       is edited\n"
        "  --config FILE        settings file (INI); an unknown key or group is refused:\n"
        "                         adminPassword, realm, backupDirectory (dumpDatabaseToFile's\n"
        "                         directory, default DIR/backups), logLevel (error, warning, info,\n"
        "                         debug, verbose; default info), logFile, systemName, peers\n"
        "                         (comma-separated URLs), allowedPeers (comma-separated server ids),\n"
        "                         syncTimeoutMs (default 60000), restoreGateTimeoutMs (how long a\n"
        "                         peer's restore notice refuses changes at most; default 300000)\n"
        "                         TLS: sslCertificateFile and sslPrivateKeyFile (PEM: the server\n"
        "                         then speaks HTTPS only), sslCaFile (the CA that https peers'\n"
        "                         certificates must be signed by; default the system's),\n"
        "                         sslPinnedCertificates (SHA-256 fingerprints of certificates\n"
        "                         trusted as they are, separated by commas)\n"
        "                         HTTP limits: maxConnections, maxUnauthenticatedConnections,\n"
        "                         maxWorkerThreads, maxBodyBytes, maxBodyBytesInMemory,\n"
        "                         maxHeaderBytes, headTimeoutMs, keepAliveTimeoutMs,\n"
        "                         maxTransactionConnectionsPerUser, maxLingeringConnections,\n"
        "                         lingerTimeoutMs\n"
        "                         changes: maxQueuedUpdatesPerUser (default 64),\n"
        "                         updateStartTimeoutMs (default 20000), maxUpdateItems\n"
        "                         (default 10000)\n"
        "                         [library] ecDbReadOnly, ecInternetSyncTimePeriodSec,\n"
        "                         ecMaxInternetTimeSyncRetryPeriodSec, ecInternetTimeServers\n"
        "                         (RFC 868 servers, host[:port] separated by commas; empty: none);\n"
        "                         bounds on stored data (README): ecMaxRecordBytes,\n"
        "                         ecMaxParamBytes, ecMaxParamsPerResource, ecMaxLayoutItems,\n"
        "                         ecMaxVideowallItems, ecMaxUserStoredBytes, ecMaxAnswerBytesInMemory\n"
        "                         [reporting] statisticsServerUrl (nothing is sent without it),\n"
        "                         uploadUser, uploadPassword, reportCycle (default 30d)\n"
        "  --version            the program's version\n"
        "  -h, --help           this text\n"
        "\n"
        "The administrator is \"admin\". Its password on a new database comes from the\n"
        "environment variable STREAMHUB_ADMIN_PASSWORD or the config file's adminPassword;\n"
        "without either a random one is written to DIR/initial-admin-password.\n");
}

} // namespace streamhub
