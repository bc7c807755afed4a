// CrashReporter: uploads the newest crash file that the process's crash handler left in
// its crash directory to "<statistics base URL>/crashserver/api/report", at most once a
// day and only while the servers' vote allows reporting and a statistics server is
// configured (the statistics reporter's opt-in, base URL and credential). A scan runs at
// once and then every ten minutes on Ec2ThreadPool. An uploaded file is renamed with the
// prefix "sent_"; after each attempt only the newest crash file is kept, and the file of
// a failed attempt also stays for the next try. The last upload's time is the host
// settings key "statisticsReportLastCrash".
//
// Only crash files are read: regular files (no links, also not at open) in the crash
// directory whose plain names match the crash pattern, of less than 32 MiB.
//
// ReportData: one upload; a child of its HTTP client object, so it lives as long as the
// client. Its completion renames, records and cleans up.
//
// Ownership: the host makes it after the "file" connection (the database and the thread
// pool must exist while it lives) and destroys it before the connection factory; the
// settings object outlives it. Threading: scans run on Ec2ThreadPool, the timer on the
// TimerManager thread, completions on a network I/O thread; m_mutex guards every member
// and the settings, and is never held while waiting for the timer, the scan or the client.
#pragma once

#include "common/http/async_http_client.h"
#include "common/concurrency/wm_concurrent.h"

#include <QtCore/QByteArray>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QSettings>
#include <QtCore/QUrl>

#include <map>
#include <optional>

namespace ec2 {

// The crash files of the crash directory whose names are the prefix followed by the crash
// pattern ("*" also takes the "sent_" ones), newest first.
QFileInfoList readCrashes(const QString& prefix);

class CrashReporter
{
public:
    static const QString DATE_FORMAT;          // "yyyy-MM-dd_hh-mm-ss"
    static const QString SERVER_API_COMMAND;   // "crashserver/api/report"
    static const QString LAST_CRASH;           // "statisticsReportLastCrash"
    static const QString SENT_PREFIX;          // "sent_"
    static constexpr qint64 kMaxUploadBytes = 32 * 1024 * 1024;
    static constexpr int kScanPeriodMs = 600000;
    // The longest wait for the statistics server's answer to an upload; the attempt then
    // fails and the file stays for the next try.
    static constexpr int kDefaultResponseTimeoutMs = 30000;

    CrashReporter() = default;
    ~CrashReporter();

    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // A scan now and, until destruction, every ten minutes.
    void scanAndReportByTimer(QSettings* settings);
    // A scan on the thread pool unless the previous one still runs.
    void scanAndReportAsync(QSettings* settings);
    // One scan; true when an upload started.
    bool scanAndReport(QSettings* settings);
    bool send(const QUrl& url, const QFileInfo& crashFile, QSettings* settings);

    // Uploads started from now on wait this long for the answer (tests shorten it).
    void setResponseTimeoutMs(int ms);

    bool isUploading() const;
    // Waits for the running scan (tests).
    void waitForScan() const;

private:
    friend class ReportData;

    mutable QMutex m_mutex;
    WmConcurrent::Future m_activeCollection;
    bool m_scanRunning = false;
    zr_http::AsyncHttpClientPtr m_activeHttpClient;
    bool m_terminated = false;
    std::optional<quint64> m_timerId;
    int m_responseTimeoutMs = kDefaultResponseTimeoutMs;
};

class ReportData: public QObject
{
    Q_OBJECT

public:
    ReportData(const QFileInfo& crashFile, QSettings* settings, CrashReporter& host, QObject* parent);

    std::map<QByteArray, QByteArray> makeHttpHeaders() const;
    void finishReport(const zr_http::AsyncHttpClientPtr& client);

private:
    const QFileInfo m_crashFile;
    QSettings* const m_settings;
    CrashReporter& m_host;
};

} // namespace ec2
