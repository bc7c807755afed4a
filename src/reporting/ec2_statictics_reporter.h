// The reporting subsystem (src/reporting): the usage-statistics report of the system and the
// upload of crash files. It reads the system's records through database and the server query
// processor, and uses base.
//
// Ec2StaticticsReporter (the name is spelled so): sends a usage-statistics report of the
// whole system (servers, cameras, client information, event rules, under a stable system
// id) as one JSON POST to "<base URL>/statserver/api/report", at a random moment within
// the report cycle, while the servers' vote allows it. Its state lives in the
// administrator's parameters ("statisticsReportLastTime", "statisticsReportTimeCycle",
// "statisticsReportServerApi", "systemId", "systemNameForId") and each server's vote in
// the server parameter "statisticsReportAllowed". Nothing is sent while the library's
// settings name no statistics server (ecStatisticsServerUrl): that setting is the opt-in,
// and the administrators' "statisticsReportServerApi" may only redirect a configured
// reporter. The upload user and credential come from the settings and are never logged.
//
// The report carries statistics records only (ids, versions, counts and kinds): no names,
// URLs, credentials or administrator parameters.
//
// Reads go straight to the database manager under its lock, one query at a time; the
// administrator's parameters are saved as a local setResourceParams update through the
// server query processor (logged and replicated like any other change).
//
// Ownership: the in-process connection makes it once its database is open and owns it;
// the database manager and the query processor outlive it. Threading: the check timer
// runs on the common TimerManager thread, the POST completion on a network I/O thread,
// the REST functions on Ec2ThreadPool threads; m_mutex guards the timer, the client,
// the plan and the delay and is never held while waiting for the timer or the client.
// A removal of the timer (destruction, a manual report) waits for a check that is
// running, and no check starts an upload while a removal waits, so nothing outlives the
// reporter and a manual report is the only one sent. Manual reports run one at a time
// (m_triggerMutex, taken before m_mutex).
#pragma once

#include "common/api/api_resource_data.h"
#include "common/api/api_statistics_data.h"
#include "common/api/api_user_data.h"
#include "common/api/ec2_error_code.h"
#include "common/http/async_http_client.h"

#include <QtCore/QDateTime>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace ec2 {

class ServerQueryProcessor;
class WmDbManager;

// One server's vote: the text of its "statisticsReportAllowed" parameter, when it has one.
struct ServerVote
{
    WmUuid serverId;
    std::optional<QString> allowed;
};
using ServerVoteList = std::vector<ServerVote>;

class Ec2StaticticsReporter: public QObject
{
    Q_OBJECT

public:
    static const QString SR_LAST_TIME;        // "statisticsReportLastTime"
    static const QString SR_TIME_CYCLE;       // "statisticsReportTimeCycle"
    static const QString SR_SERVER_API;       // "statisticsReportServerApi"
    static const QString SYSTEM_ID;           // "systemId"
    static const QString SYSTEM_NAME_FOR_ID;  // "systemNameForId"
    static const QString SERVER_API_COMMAND;  // "statserver/api/report"
    static const QString DEFAULT_AUTH_USER;   // "zr"

    static constexpr quint32 kDefaultCycleSec = 2592000;  // 30 days
    static constexpr quint32 kInitialTimerCycleMs = 60000;
    static constexpr quint32 kMaxTimerCycleMs = 86400000;

    // The servers' vote as a check reads it; by default isAllowed(db).
    using VoteReader = std::function<bool()>;

    // Finds the administrator and the desktop-camera type and arms the check timer (none
    // without an administrator).
    Ec2StaticticsReporter(WmDbManager* db, ServerQueryProcessor* queryProcessor,
        VoteReader voteReader = VoteReader());
    ~Ec2StaticticsReporter() override;

    // --- the servers' vote -----------------------------------------------------------------

    // True when some server has voted.
    static bool isDefined(const ServerVoteList& servers);
    // Each "true" counts +1, each other non-empty text -1; allowed when the sum is >= 0.
    static bool isAllowed(const ServerVoteList& servers);
    // The vote of the servers stored in the database; a failed read is a refusal.
    static bool isAllowed(WmDbManager* db);
    // Sets every server's vote; saving is the caller's (votesToParams).
    static void setAllowed(ServerVoteList* servers, bool allowed);
    static ErrorCode readServerVotes(WmDbManager* db, ServerVoteList* servers);
    static ApiResourceParamWithRefDataList votesToParams(const ServerVoteList& servers);

    // --- configuration -----------------------------------------------------------------------

    // A cycle text in seconds: suffix m minutes, M months (30 days), h/H hours, d/D days,
    // none seconds; empty, 0 or unreadable gives the default, and a cycle beyond the
    // largest (kMaxCycleSec, 136 years) the largest.
    static quint32 secsWithPostfix(const QString& text, quint32 defaultValue = kDefaultCycleSec);
    static constexpr quint32 kMaxCycleSec = 0xFFFFFFFFu;
    // The same text's seconds, exactly: false when it is empty, 0 or unreadable, or when
    // the seconds would not fit 64 bits (*secs is then the largest 64-bit value).
    static bool cycleSecs(const QString& text, quint64* secs);
    // The base URL uploads go to: the administrators' choice, else the configured statistics
    // server; empty (nothing is sent) while no statistics server is configured.
    static QString serverApi(const QString& administratorServerApi);
    static QString authUser();
    static QString authPassword();
    // The administrator's parameters, read from the database; empty without an administrator.
    static ErrorCode readAdministratorParams(WmDbManager* db, WmUuid* adminId, ApiResourceParamWithRefDataList* params);
    static QString paramValue(const ApiResourceParamWithRefDataList& params, const QString& name);

    // --- REST ----------------------------------------------------------------------------

    // The report as it would be sent: 2 without a database, 1 without an administrator.
    ErrorCode collectReportData(std::nullptr_t, ApiSystemStatistics* out);
    // Sends a report now: status "initiated" and the URL once the POST started;
    // status "notConfigured", nothing sent, while no statistics server is configured.
    ErrorCode triggerStatisticsReport(std::nullptr_t, ApiStatisticsServerInfo* out);

    // --- the check timer -------------------------------------------------------------------

    // One tick of the check timer (the timer thread); public so that tests drive it. Qt's
    // own timerEvent(QTimerEvent*) is a different thing and stays reachable.
    using QObject::timerEvent;
    void timerEvent();
    // Moves the armed check to now (tests; the check still runs on the timer thread).
    void checkNow();
    quint32 timerCycleMs() const;
    std::optional<QDateTime> plannedReportTime() const;
    bool hasAdministrator() const { return !m_adminId.isNull(); }

private:
    void setupTimer();
    void removeTimer();
    ErrorCode initiateReport(QString* url);
    void finishReport(const zr_http::AsyncHttpClientPtr& client);
    void doubleTimerCycle();
    WmUuid getOrCreateSystemId();
    // A local setResourceParams update of the administrator's parameters.
    void saveAdministratorParams(const ApiResourceParamWithRefDataList& params);
    ApiResourceParamWithRefDataList administratorParams() const;
    static QDateTime now();

    WmDbManager* const m_db;
    ServerQueryProcessor* const m_queryProcessor;
    const VoteReader m_voteReader;
    WmUuid m_adminId;
    WmUuid m_desktopCameraTypeId;

    QMutex m_triggerMutex;
    mutable QMutex m_mutex;
    zr_http::AsyncHttpClientPtr m_httpClient;
    std::optional<QDateTime> m_plannedReportTime;
    std::optional<bool> m_saidEnabled; // whether the last check found reporting enabled; none before it
    quint32 m_timerCycle = kInitialTimerCycleMs;
    int m_timerDisabled = 0; // removals in progress: nothing is armed or uploaded meanwhile
    bool m_terminated = false;
    // The armed check; it stays set while that check runs, so that a removal waits for it.
    std::optional<quint64> m_timerId;
};

} // namespace ec2
