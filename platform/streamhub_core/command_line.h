// The server program's command line:
//
//     streamhub --data-dir DIR --listen HOST:PORT [--peer URL]... [--system-name NAME] [--config FILE]
//     streamhub --help
//
// with the defaults "./data" and "127.0.0.1:7001"; port 0 picks a free port. Parsing is
// pure: it reports a one-line error in place of exiting. Any thread.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <vector>

namespace streamhub {

struct CommandLine
{
    QString dataDir = QStringLiteral("./data");
    QString listenHost = QStringLiteral("127.0.0.1");
    quint16 listenPort = 7001;
    std::vector<QUrl> peers;
    QString systemName;
    QString configFile;
    bool help = false;
    bool version = false;
};

// The arguments with the program name first. False and a one-line *error for an unknown
// option, a missing or malformed value, or a stray argument.
bool parseCommandLine(const QStringList& arguments, CommandLine* commandLine, QString* error);

// "IPv4:PORT", "[IPv6]:PORT" or "localhost:PORT": an IP literal, never a name to look up.
// False with what is wrong in *reason (when given) otherwise.
bool parseListenAddress(const QString& text, QString* host, quint16* port, QString* reason = nullptr);

QString usage();

} // namespace streamhub
