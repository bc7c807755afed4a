#include "server_config.h"

#include "reporting/ec2_statictics_reporter.h"
#include "base/data_bounds.h"
#include "base/settings.h"

#include "common/http/wm_tls_context.h"
#include "common/log/wm_log.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QSettings>
#include <QtCore/QTextCodec>
#include <QtCore/QUrl>

#include <iterator>
#include <utility>
#include <vector>

namespace streamhub {
namespace {

// A positive number within the limit, or the default when the key is absent.
template<class T>
bool readLimit(const QSettings& settings, const char* key, qint64 maximum, T* value, QString* error)
{
    const QString name = QLatin1String(key);
    if (!settings.contains(name))
        return true;
    bool ok = false;
    const qint64 number = settings.value(name).toString().toLongLong(&ok);
    if (!ok || number <= 0 || number > maximum)
    {
        *error = QStringLiteral("%1 needs a number from 1 to %2").arg(name).arg(maximum);
        return false;
    }
    *value = T(number);
    return true;
}

// A value as its text; an unquoted value with commas (which the INI reader splits) joined again.
QString text(const QSettings& settings, const char* key)
{
    const QVariant value = settings.value(QLatin1String(key));
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

const char* const kTopKeys[] = {
    "adminPassword", "realm", "backupDirectory", "logLevel", "logFile", "maxConnections", "maxBodyBytes",
    "maxHeaderBytes", "maxBodyBytesInMemory", "maxUnauthenticatedConnections", "maxWorkerThreads",
    "maxTransactionConnectionsPerUser", "headTimeoutMs", "keepAliveTimeoutMs", "maxLingeringConnections",
    "lingerTimeoutMs", "maxQueuedUpdatesPerUser", "updateStartTimeoutMs", "maxUpdateItems", "systemName", "peers",
    "allowedPeers", "syncTimeoutMs", "restoreGateTimeoutMs", "sslCertificateFile", "sslPrivateKeyFile", "sslCaFile", "sslPinnedCertificates",
};

// [reporting] keys and the library's settings keys they become.
const std::pair<const char*, const QString*> kReportingKeys[] = {
    {"statisticsServerUrl", &ec2::params::statisticsServerUrl},
    {"uploadUser", &ec2::params::statisticsUploadUser},
    {"uploadPassword", &ec2::params::statisticsUploadPassword},
    {"reportCycle", &ec2::params::statisticsReportTimeCycle},
};

bool isReportingKey(const QString& key)
{
    for (const auto& known: kReportingKeys)
    {
        if (key == QLatin1String(known.first))
            return true;
    }
    return false;
}

bool readReporting(QSettings& settings, QMap<QString, QVariant>* reporting, QString* error)
{
    settings.beginGroup(QStringLiteral("reporting"));
    for (const auto& [key, libraryKey]: kReportingKeys)
    {
        const QString value = text(settings, key);
        if (!settings.contains(QLatin1String(key)))
            continue;
        reporting->insert(*libraryKey, value);
    }
    settings.endGroup();
    const QString url = reporting->value(ec2::params::statisticsServerUrl).toString();
    const QUrl parsed(url, QUrl::StrictMode);
    if (!url.isEmpty() && (!parsed.isValid() || parsed.scheme() != QLatin1String("http") || parsed.host().isEmpty()
        || !parsed.userInfo().isEmpty()))
    {
        *error = QStringLiteral("statisticsServerUrl in [reporting] needs an http URL with a host and no user");
        return false;
    }
    return true;
}

const QString* const kLibraryKeys[] = {&ec2::params::dbReadOnly, &ec2::params::internetSyncTimePeriodSec,
    &ec2::params::maxInternetTimeSyncRetryPeriodSec, &ec2::params::internetTimeServers};

// The library's keys: the plain ones, then the data bounds.
std::vector<const QString*> libraryKeys()
{
    std::vector<const QString*> keys(std::begin(kLibraryKeys), std::end(kLibraryKeys));
    const auto& bounds = ec2::WmDataBounds::settingsKeys();
    keys.insert(keys.end(), bounds.begin(), bounds.end());
    return keys;
}

bool isLibraryKey(const QString& key)
{
    for (const QString* known: libraryKeys())
    {
        if (key == *known)
            return true;
    }
    return false;
}

// A data bound is a number the library takes; anything else would leave the default in
// place without a word.
bool checkDataBounds(const QMap<QString, QVariant>& library, QString* error)
{
    for (const QString* key: ec2::WmDataBounds::settingsKeys())
    {
        if (!library.contains(*key))
            continue;
        bool ok = false;
        const qint64 number = library.value(*key).toString().trimmed().toLongLong(&ok);
        if (!ok || number <= 0 || number > ec2::WmDataBounds::kLargestBound)
        {
            *error = QStringLiteral("%1 in [library] needs a number from 1 to %2")
                .arg(*key).arg(ec2::WmDataBounds::kLargestBound);
            return false;
        }
    }
    return true;
}

bool isTopKey(const QString& key)
{
    for (const char* known: kTopKeys)
    {
        if (key == QLatin1String(known))
            return true;
    }
    return false;
}

// Where each key was set, by "group/key" (the top level's group is empty): the line the
// INI reader takes the value from, its last.
using KeyLines = QHash<QString, int>;

QString keyPath(const QString& group, const QString& key)
{
    return group + QLatin1Char('/') + key;
}

// Why the INI reader would join the next line to this one, or nothing: a double quote left
// open runs on over line ends, and so does a backslash that ends the line. The lines it
// joins would be read as part of this value, never as keys of their own (an allowedPeers
// line below an open quote would simply vanish).
QString joinsNextLine(const QString& line)
{
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i)
    {
        const QChar c = line[i];
        if (c == QLatin1Char('\\'))
        {
            if (i + 1 == line.size())
                return QStringLiteral("ends in a backslash, which joins the next line to it");
            ++i; // escapes the next character
        }
        else if (c == QLatin1Char('"'))
        {
            quoted = !quoted;
        }
        else if (c == QLatin1Char(';') && !quoted)
        {
            break; // the rest is a comment
        }
    }
    return quoted ? QStringLiteral("opens a double quote it does not close") : QString();
}

// Text without what the test says goes around it.
template<class Blank>
QString stripped(const QString& text, Blank isBlank)
{
    int begin = 0;
    int end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// The INI reader's own blanks: around a line and a key only spaces and tabs go, around a
// group's name every ASCII white space. A key or group written with other white space
// around it (a vertical tab, a no-break space) is another key or group to it, which the
// check of the known ones must see as it does.
QString iniStripped(const QString& text)
{
    return stripped(text, [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); });
}

QString groupStripped(const QString& text)
{
    return stripped(text, [](QChar c) { return c.unicode() < 0x80 && c.isSpace(); });
}

// One line as the INI reader reads it (its end-of-line characters taken off).
bool checkLine(const QString& raw, const QString& where, QString* group, KeyLines* lines, int number,
    QString* error)
{
    const QString line = iniStripped(raw);
    if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
        return true;
    const QString joins = joinsNextLine(raw);
    if (!joins.isEmpty())
    {
        const int equals = line.indexOf(QLatin1Char('='));
        *error = equals > 0
            ? QStringLiteral("%1: the value of '%2' %3").arg(where, iniStripped(line.left(equals)).left(80), joins)
            : QStringLiteral("%1: the line %2").arg(where, joins);
        return false;
    }
    if (line.startsWith(QLatin1Char('#')))
        return true;
    if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
    {
        const QString name = groupStripped(line.mid(1, line.size() - 2));
        // "[]" is a group of its own to the INI reader, not the top level.
        if (name != QLatin1String("library") && name != QLatin1String("reporting")
            && name.compare(QLatin1String("general"), Qt::CaseInsensitive) != 0)
        {
            *error = QStringLiteral("%1: unknown group [%2]; only [library] and [reporting] are known")
                .arg(where, name.left(80));
            return false;
        }
        *group = name.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0 ? QString() : name;
        return true;
    }
    const int equals = line.indexOf(QLatin1Char('='));
    if (equals <= 0)
    {
        *error = QStringLiteral("%1: not an INI line (key=value expected)").arg(where);
        return false;
    }
    const QString key = iniStripped(line.left(equals));
    const bool known = group->isEmpty() ? isTopKey(key)
        : *group == QLatin1String("library") ? isLibraryKey(key) : isReportingKey(key);
    if (!known)
    {
        *error = QStringLiteral("%1: unknown key '%2'%3").arg(where, key.left(80),
            group->isEmpty() ? QString() : QStringLiteral(" in [%1]").arg(*group));
        return false;
    }
    lines->insert(keyPath(*group, key), number);
    return true;
}

// The key a raw line sets, for a message about a line that cannot be read as text.
QString keyOfRawLine(const QByteArray& bytes)
{
    const int equals = bytes.indexOf('=');
    if (equals <= 0)
        return QString();
    return iniStripped(QString::fromUtf8(bytes.left(equals).replace('\0', ' '))).left(80);
}

// Why a line cannot be read as the text it is meant to be, or nothing: a NUL byte (which
// ends the line early for some readers and hides what follows it, an open quote too), or
// bytes that are not UTF-8 (values are UTF-8: anything else would become other text).
QString unreadableLine(const QByteArray& bytes)
{
    if (bytes.contains('\0'))
        return QStringLiteral("holds a NUL byte");
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars > 0 ? QStringLiteral("is not UTF-8 text") : QString();
}

// Every line of the file is a comment, a group "[general]", "[library]" or "[reporting]",
// or a known key with '=', and ends where the INI reader ends it: a typing error in a key,
// or a value that swallows the lines after it, is refused rather than silently ignored.
bool checkLayout(const QString& path, KeyLines* lines, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
        *error = QStringLiteral("cannot read the config file %1").arg(path);
        return false;
    }
    QString group;
    int number = 0;
    while (!file.atEnd())
    {
        const QByteArray bytes = file.readLine();
        ++number;
        if (const QString why = unreadableLine(bytes); !why.isEmpty())
        {
            const QString key = keyOfRawLine(bytes);
            *error = key.isEmpty()
                ? QStringLiteral("config file %1, line %2: the line %3").arg(path).arg(number).arg(why)
                : QStringLiteral("config file %1, line %2: the value of '%3' %4").arg(path).arg(number).arg(key, why);
            return false;
        }
        QString raw = QString::fromUtf8(bytes);
        if (raw.endsWith(QLatin1Char('\n')))
            raw.chop(1);
        if (number == 1 && raw.startsWith(QChar(0xFEFF)))
            raw = raw.mid(1); // a byte-order mark some editors write
        const QString where = QStringLiteral("config file %1, line %2").arg(path).arg(number);
        // The INI reader ends a line at a carriage return as well.
        for (const QString& part: raw.split(QLatin1Char('\r')))
        {
            if (!checkLine(part, where, &group, lines, number, error))
                return false;
        }
    }
    return true;
}

// Every key the lines set is one the INI reader reads, and reads as text: a list item it
// would turn into something else (a leading '@' is its syntax for other types, and turns a
// whole comma list into an empty value) or a key it would not see at all (a line joined to
// another) could drop a security setting without a word.
bool checkReadAsText(const QSettings& settings, const KeyLines& lines, const QString& path, QString* error)
{
    const QStringList read = settings.allKeys();
    for (auto it = lines.cbegin(); it != lines.cend(); ++it)
    {
        const QString key = it.key().startsWith(QLatin1Char('/')) ? it.key().mid(1) : it.key();
        const QString where = QStringLiteral("config file %1, line %2").arg(path).arg(it.value());
        if (!read.contains(key))
        {
            *error = QStringLiteral("%1: the INI reader does not read '%2' there").arg(where, key.section('/', -1));
            return false;
        }
        const QVariant value = settings.value(key);
        if (value.type() != QVariant::String && value.type() != QVariant::StringList)
        {
            *error = QStringLiteral("%1: the value of '%2' would not be read as text (an item that begins with '@' "
                "is another type to the INI reader; write it in double quotes)").arg(where, key.section('/', -1));
            return false;
        }
    }
    return true;
}

// The report cycle as the reporter reads it: understood, and within its largest cycle
// (the multiplication by the unit checked: a count of days past 2^64 seconds wraps).
bool checkReportCycle(const QString& cycle, const QString& where, QString* error)
{
    quint64 secs = 0;
    if (cycle.isEmpty() || (ec2::Ec2StaticticsReporter::cycleSecs(cycle, &secs)
        && secs <= ec2::Ec2StaticticsReporter::kMaxCycleSec))
    {
        return true;
    }
    *error = QStringLiteral("%1: reportCycle in [reporting] needs a number of seconds, or of minutes (m), "
        "hours (h), days (d) or months (M), of at most %2 seconds").arg(where)
        .arg(ec2::Ec2StaticticsReporter::kMaxCycleSec);
    return false;
}

} // namespace

QStringList serverConfigKeys(const QString& group)
{
    QStringList keys;
    if (group.isEmpty())
    {
        for (const char* key: kTopKeys)
            keys.append(QLatin1String(key));
    }
    else if (group == QLatin1String("library"))
    {
        for (const QString* key: libraryKeys())
            keys.append(*key);
    }
    else if (group == QLatin1String("reporting"))
    {
        for (const auto& known: kReportingKeys)
            keys.append(QLatin1String(known.first));
    }
    return keys;
}

bool loadServerConfig(const QString& path, ServerConfig* config, QString* error)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable())
    {
        *error = QStringLiteral("cannot read the config file %1").arg(path);
        return false;
    }
    KeyLines lines;
    if (!checkLayout(path, &lines, error))
        return false;
    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    if (settings.status() != QSettings::NoError)
    {
        *error = QStringLiteral("the config file %1 is not a valid INI file").arg(path);
        return false;
    }
    if (!checkReadAsText(settings, lines, path, error))
        return false;
    ServerConfig result;
    result.adminPassword = text(settings, "adminPassword");
    result.realm = text(settings, "realm");
    result.backupDirectory = text(settings, "backupDirectory");
    result.logLevel = text(settings, "logLevel");
    result.logFile = text(settings, "logFile");
    result.systemName = text(settings, "systemName");
    result.sslCertificateFile = text(settings, "sslCertificateFile");
    result.sslPrivateKeyFile = text(settings, "sslPrivateKeyFile");
    result.sslCaFile = text(settings, "sslCaFile");
    result.sslPinnedCertificates = text(settings, "sslPinnedCertificates");
    if (result.sslCertificateFile.isEmpty() != result.sslPrivateKeyFile.isEmpty())
    {
        *error = QStringLiteral("config file %1: sslCertificateFile and sslPrivateKeyFile go together").arg(path);
        return false;
    }
    QList<QByteArray> pins;
    if (!WmTlsContext::parsePins(result.sslPinnedCertificates, &pins, error))
    {
        *error = QStringLiteral("config file %1: sslPinnedCertificates: %2").arg(path, *error);
        return false;
    }
    for (const QString& peer: text(settings, "peers").split(QLatin1Char(','), Qt::SkipEmptyParts))
    {
        const QUrl url(peer.trimmed(), QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()
            || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        {
            *error = QStringLiteral("config file %1: peers needs http or https URLs with a host, "
                "separated by commas").arg(path);
            return false;
        }
        result.peers.push_back(url);
    }
    for (const QString& peer: text(settings, "allowedPeers").split(QLatin1Char(','), Qt::SkipEmptyParts))
    {
        const WmUuid id = WmUuid::fromString(peer.trimmed());
        if (id.isNull())
        {
            *error = QStringLiteral("config file %1: allowedPeers needs server ids separated by commas").arg(path);
            return false;
        }
        result.allowedPeers.insert(id);
    }
    qint64 updateStartTimeoutMs = result.updates.startTimeout.count();
    if (!result.logLevel.isEmpty() && !WmLog::isValidLevelText(result.logLevel, error))
    {
        *error = QStringLiteral("config file %1: %2").arg(path, *error);
        return false;
    }
    if (!readLimit(settings, "maxConnections", 100000, &result.http.maxConnections, error)
        || !readLimit(settings, "maxBodyBytes", qint64(1) << 34, &result.http.maxBodyBytes, error)
        || !readLimit(settings, "maxHeaderBytes", 16 * 1024 * 1024, &result.http.maxHeaderBytes, error)
        || !readLimit(settings, "maxBodyBytesInMemory", qint64(1) << 40, &result.http.maxBodyBytesInMemory, error)
        || !readLimit(settings, "maxUnauthenticatedConnections", 100000, &result.http.maxUnauthenticatedConnections, error)
        || !readLimit(settings, "maxWorkerThreads", 4096, &result.http.maxWorkerThreads, error)
        || !readLimit(settings, "maxTransactionConnectionsPerUser", 100000,
            &result.http.maxTransactionConnectionsPerUser, error)
        || !readLimit(settings, "headTimeoutMs", 3600 * 1000, &result.http.headTimeoutMs, error)
        || !readLimit(settings, "keepAliveTimeoutMs", 3600 * 1000, &result.http.keepAliveTimeoutMs, error)
        || !readLimit(settings, "maxLingeringConnections", 100000, &result.http.maxLingeringConnections, error)
        || !readLimit(settings, "lingerTimeoutMs", 600 * 1000, &result.http.lingerTimeoutMs, error)
        || !readLimit(settings, "maxQueuedUpdatesPerUser", 100000, &result.updates.maxQueuedPerUser, error)
        || !readLimit(settings, "updateStartTimeoutMs", 3600 * 1000, &updateStartTimeoutMs, error)
        || !readLimit(settings, "maxUpdateItems", 100000000, &result.updates.maxItemsPerUpdate, error)
        || !readLimit(settings, "syncTimeoutMs", 24 * 3600 * 1000, &result.syncTimeoutMs, error)
        || !readLimit(settings, "restoreGateTimeoutMs", 24 * 3600 * 1000, &result.restoreGateTimeoutMs, error))
    {
        *error = QStringLiteral("config file %1: %2").arg(path, *error);
        return false;
    }
    result.updates.startTimeout = std::chrono::milliseconds(updateStartTimeoutMs);
    settings.beginGroup(QStringLiteral("library"));
    // As text: "a,b" unquoted reads as a list, which the library would take as empty.
    for (const QString& key: settings.childKeys())
        result.library.insert(key, text(settings, key.toUtf8().constData()));
    settings.endGroup();
    if (!checkDataBounds(result.library, error))
    {
        *error = QStringLiteral("config file %1: %2").arg(path, *error);
        return false;
    }
    if (!readReporting(settings, &result.reporting, error))
    {
        *error = QStringLiteral("config file %1: %2").arg(path, *error);
        return false;
    }
    if (!checkReportCycle(result.reporting.value(ec2::params::statisticsReportTimeCycle).toString(),
        QStringLiteral("config file %1, line %2").arg(path)
            .arg(lines.value(keyPath(QStringLiteral("reporting"), QStringLiteral("reportCycle")))), error))
    {
        return false;
    }
    const bool holdsSecret = !result.adminPassword.isEmpty()
        || !result.reporting.value(ec2::params::statisticsUploadPassword).toString().isEmpty();
    result.readableByOthers = holdsSecret
        && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther));
    *config = result;
    return true;
}

} // namespace streamhub
