// The server's settings file (--config FILE), an INI file:
//
//     adminPassword=...        fallback password of "admin" (see admin_password.h)
//     realm=trellis            HTTP Digest realm
//     backupDirectory=DIR      where dumpDatabaseToFile may write (default DATA/backups)
//     logLevel=info | 4 | 0:debug,3:6   log levels (error, warning, info, debug, verbose
//                              or 0 to 7), for every channel or per channel; default info
//     logFile=FILE             log to a file in place of standard error
//     maxConnections=10000, maxBodyBytes=67108864, maxHeaderBytes=65536,
//     maxBodyBytesInMemory=268435456, maxUnauthenticatedConnections=4096,
//     maxWorkerThreads=256, headTimeoutMs=5000, keepAliveTimeoutMs=60000,
//     maxTransactionConnectionsPerUser=32 (transaction streams, and apart from them
//                              POST channels, one user may hold),
//     maxLingeringConnections=256, lingerTimeoutMs=5000 (connections closing after a
//                              refusal: how many, and for how long at most)
//     maxQueuedUpdatesPerUser=64 (changes one user may have waiting for the database),
//     updateStartTimeoutMs=20000 (a REST change not started by then gets 503),
//     maxUpdateItems=10000     (items one change of a user who is not an administrator
//                              may carry)
//     systemName=NAME          the system this server belongs to: peers of another
//                              system are refused (the command line's --system-name wins)
//     peers=URL,URL            other servers of the system, as --peer gives them
//     allowedPeers=ID,ID       the only servers whose transaction connections are
//                              accepted (module ids); absent or empty: every server
//     syncTimeoutMs=60000      a log synchronisation that receives nothing from its peer
//                              for this long (counted from the request until the answer
//                              begins) closes that connection
//     restoreGateTimeoutMs=300000   how long a peer's restore notice makes this server
//                              refuse changes at most, when the restored server's data does
//                              not come (it stays down)
//     sslCertificateFile=FILE, sslPrivateKeyFile=FILE   the listener's certificate chain and
//                              key (PEM): both make the server HTTPS only, on its port
//     sslCaFile=FILE           whom https peers (and this server's other https requests)
//                              must be certified by; with sslPinnedCertificates=FP,FP (SHA-256
//                              fingerprints) a pinned certificate passes as it is; neither:
//                              the system's CA store
//     [library]                keys handed to the library's settings: ecDbReadOnly,
//                              ecInternetSyncTimePeriodSec, ecMaxInternetTimeSyncRetryPeriodSec,
//                              ecInternetTimeServers
//     [reporting]              usage statistics and crash uploads, off unless a server is named:
//                              statisticsServerUrl=http://HOST[:PORT][/PATH] (base URL),
//                              uploadUser=zr, uploadPassword=... (the uploads' credential),
//                              reportCycle=30d (seconds, or with m, h, d or M for months)
//
// Values are UTF-8 text. An unknown key or group (white space around one other than spaces
// and tabs makes it another to the INI reader), a line that is not INI, a line with a NUL
// byte or with bytes that are not UTF-8, a value that opens a double quote it does not
// close or ends in a backslash (the INI reader would take the lines after it into the
// value), a value the INI reader would read as something other than its text (a list item
// that begins with '@'), a log level not understood and a report cycle beyond 136 years (or
// not understood) are refused with the file, the line and the key: no line can drop a
// setting (allowedPeers, the TLS keys) without a word. Loading is pure apart from reading
// the file. Any thread.
#pragma once

#include "query/update_batcher.h"

#include "common/http/wm_universal_tcp_listener.h"

#include "common/identity/wm_uuid.h"

#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

#include <vector>

namespace streamhub {

struct ServerConfig
{
    QString adminPassword;
    QString realm;
    QString backupDirectory;
    QString logLevel;
    QString logFile;
    QString systemName;
    std::vector<QUrl> peers;
    QSet<WmUuid> allowedPeers;
    int syncTimeoutMs = 60000;
    int restoreGateTimeoutMs = 5 * 60 * 1000;
    WmHttpServerSettings http;
    // TLS: the listener's certificate chain and key (both or neither), whom https peers must
    // be certified by, and the pinned certificates' SHA-256 fingerprints as written.
    QString sslCertificateFile;
    QString sslPrivateKeyFile;
    QString sslCaFile;
    QString sslPinnedCertificates;
    // How users share the write work (only the users' bounds are read from the file).
    ec2::WmUpdateBatcher::Limits updates;
    QMap<QString, QVariant> library;
    // [reporting], as the library's settings keys (ec2::params).
    QMap<QString, QVariant> reporting;
    // The file holds a password and others may read it.
    bool readableByOthers = false;
};

// Every key the file takes in the group: "" (the top level), "library" or "reporting".
QStringList serverConfigKeys(const QString& group);

// False and a one-line *error when the file cannot be read or a value is malformed.
bool loadServerConfig(const QString& path, ServerConfig* config, QString* error);

} // namespace streamhub
