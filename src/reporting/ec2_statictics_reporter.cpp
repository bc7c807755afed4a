/*
 * Sends a JSON summary of the system to a statistics server, at a randomly planned time or on a
 * REST trigger. A timer check asks whether reporting is configured and voted for, plans a time
 * inside the cycle, and once that has passed collects the data and posts it. The HTTP completion
 * records the time and arms the next check; when no upload starts, the caller of initiateReport
 * arms it instead. Timer id, delay, plan and client are shared under m_mutex, which is released
 * before waiting for a timer or a client, since their callbacks take it.
 */
#include "ec2_statictics_reporter.h"

#include "database/db_manager.h"
#include "query/server_query_processor.h"
#include "base/settings.h"

#include "common/resource/wm_resource_pool.h"
#include "common/concurrency/timer_manager.h"
#include "common/identity/wm_common_module.h"
#include "common/encoding/wm_json.h"
#include "common/log/wm_log.h"
#include "common/api/wm_protocol_constants.h"
#include "common/encoding/wm_serialization_format.h"
#include "common/concurrency/wm_sync_time.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QUrl>

#include <algorithm>
#include <future>
#include <limits>
#include <memory>

namespace ec2 {

// The report time, its cycle, the server address, and the system id with its name are kept as
// resource parameters of the administrator user in the database, not in the host's settings.
const QString Ec2StaticticsReporter::SR_LAST_TIME = QStringLiteral("statisticsReportLastTime");
const QString Ec2StaticticsReporter::SR_TIME_CYCLE = QStringLiteral("statisticsReportTimeCycle");
const QString Ec2StaticticsReporter::SR_SERVER_API = QStringLiteral("statisticsReportServerApi");
const QString Ec2StaticticsReporter::SYSTEM_ID = QStringLiteral("systemId");
const QString Ec2StaticticsReporter::SYSTEM_NAME_FOR_ID = QStringLiteral("systemNameForId");
const QString Ec2StaticticsReporter::SERVER_API_COMMAND = QStringLiteral("statserver/api/report");
const QString Ec2StaticticsReporter::DEFAULT_AUTH_USER = QStringLiteral("zr");

namespace {

void log(WmLog::Level level, const QString& text)
{
    WM_LOG(WmLog::MainChannel, level, QStringLiteral("Ec2StatisticsReporter: %1").arg(text));
}

// Without a settings object the result is empty, which callers treat as not configured.
QString settingText(const QString& key)
{
    return Settings::instance() ? Settings::instance()->value(key).toString().trimmed() : QString();
}

// "TRUE" and " 1 " are yes; other text, such as "yes" or "on", is no.
bool isTrue(const QString& text)
{
    const QString value = text.trimmed().toLower();
    return value == QLatin1String("true") || value == QLatin1String("1");
}

} // namespace

// The administrator's id and the desktop camera type are looked up once, here. Without an
// administrator the id stays null; setupTimer and saveAdministratorParams then do nothing, and the
// REST calls answer with a failure. The timer is armed last, because a check may run as soon as it
// is due and uses these members.
Ec2StaticticsReporter::Ec2StaticticsReporter(WmDbManager* db, ServerQueryProcessor* queryProcessor,
    VoteReader voteReader):
    m_db(db),
    m_queryProcessor(queryProcessor),
    m_voteReader(std::move(voteReader))
{
    ApiUserDataList users;
    if (m_db && m_db->doQuery(WmUuid(), users) == ErrorCode::ok)
    {
        const auto admin = std::find_if(users.begin(), users.end(), [](const ApiUserData& u) { return u.isAdmin; });
        if (admin != users.end())
            m_adminId = admin->id;
    }
    ApiResourceTypeDataList types;
    if (m_db && m_db->doQuery(nullptr, types) == ErrorCode::ok)
    {
        for (const ApiResourceTypeData& type: types)
        {
            if (type.name == WmResourceTypePool::desktopCameraTypeName)
            {
                m_desktopCameraTypeId = type.id;
                break;
            }
        }
    }
    // The server's own types have none: the report then leaves out only cameras without a type.
    if (m_desktopCameraTypeId.isNull())
    {
        log(WmLog::Debug, QStringLiteral("no %1 resource type: no camera is left out of the report as a desktop "
            "camera").arg(WmResourceTypePool::desktopCameraTypeName));
    }
    if (m_adminId.isNull())
    {
        log(WmLog::Warning, QStringLiteral("Admin user does not exist"));
        return;
    }
    setupTimer();
}

Ec2StaticticsReporter::~Ec2StaticticsReporter()
{
    {
        // Set first, so that neither a running check nor a completion can arm a new timer or
        // register a new client while removeTimer waits.
        QMutexLocker lock(&m_mutex);
        m_terminated = true;
    }
    removeTimer();
    zr_http::AsyncHttpClientPtr client;
    {
        QMutexLocker lock(&m_mutex);
        client = std::move(m_httpClient);
    }
    if (client)
        client->pleaseStopSync();
}

// --- the servers' vote ------------------------------------------------------------------------

bool Ec2StaticticsReporter::isDefined(const ServerVoteList& servers)
{
    // An empty stored value still counts as defined here, although isAllowed gives it no weight.
    return std::any_of(servers.begin(), servers.end(), [](const ServerVote& s) { return s.allowed.has_value(); });
}

bool Ec2StaticticsReporter::isAllowed(const ServerVoteList& servers)
{
    int sum = 0;
    for (const ServerVote& server: servers)
    {
        if (!server.allowed || server.allowed->isEmpty())
            continue;
        // Each yes adds one and each no takes one away; servers with no value or an empty one do
        // not count. The votes true, false and unset give 0, which allows; true, false, false give
        // -1, which does not. With no votes at all the sum is 0 as well.
        sum += isTrue(*server.allowed) ? 1 : -1;
    }
    const bool allowed = sum >= 0;
    WM_LOG(WmLog::MainChannel, WmLog::Verbose, QStringLiteral("Ec2StaticticsReporter::isAllowed = %1 (%2 of %3 overweight)")
        .arg(allowed ? 1 : 0).arg(sum).arg(servers.size()));
    return allowed;
}

bool Ec2StaticticsReporter::isAllowed(WmDbManager* db)
{
    ServerVoteList servers;
    // Votes that cannot be read count as a no.
    return readServerVotes(db, &servers) == ErrorCode::ok && isAllowed(servers);
}

void Ec2StaticticsReporter::setAllowed(ServerVoteList* servers, bool allowed)
{
    // Changes the list only; votesToParams turns it into parameters that can be saved.
    for (ServerVote& server: *servers)
        server.allowed = allowed ? QStringLiteral("true") : QStringLiteral("false");
}

ErrorCode Ec2StaticticsReporter::readServerVotes(WmDbManager* db, ServerVoteList* servers)
{
    // The list is rebuilt with one parameter query per server. An error part way leaves the
    // servers read so far in it, so the result code must be checked before the list is used.
    servers->clear();
    if (!db || !db->isInitialized())
        return ErrorCode::ioError;
    ApiStreamHubDataList stored;
    if (const ErrorCode result = db->doQuery(WmUuid(), stored); result != ErrorCode::ok)
        return result;
    for (const ApiStreamHubData& server: stored)
    {
        ApiResourceParamWithRefDataList params;
        if (const ErrorCode result = db->doQuery(server.id, params); result != ErrorCode::ok)
            return result;
        // A server without the parameter stays in the list with no vote, which is different from a
        // stored "false".
        ServerVote vote{server.id, std::nullopt};
        for (const ApiResourceParamWithRefData& param: params)
        {
            if (param.name == Wm::STATISTICS_REPORT_ALLOWED)
                vote.allowed = param.value;
        }
        servers->push_back(vote);
    }
    return ErrorCode::ok;
}

ApiResourceParamWithRefDataList Ec2StaticticsReporter::votesToParams(const ServerVoteList& servers)
{
    ApiResourceParamWithRefDataList params;
    for (const ServerVote& server: servers)
    {
        // An undecided server yields no parameter, so saving the list does not turn "no vote" into
        // a stored value.
        if (!server.allowed)
            continue;
        ApiResourceParamWithRefData param;
        param.resourceId = server.serverId;
        param.name = Wm::STATISTICS_REPORT_ALLOWED;
        param.value = *server.allowed;
        params.push_back(param);
    }
    return params;
}

// --- configuration ------------------------------------------------------------------------------

bool Ec2StaticticsReporter::cycleSecs(const QString& text, quint64* secs)
{
    *secs = 0;
    // Two kinds of failure can be told apart by *secs: it stays 0 for text that is empty,
    // malformed or zero, and becomes the largest value when the product overflows. secsWithPostfix
    // depends on this.
    if (text.isEmpty())
        return false;
    quint64 unit = 0;
    switch (text.back().unicode())
    {
        case 'm': unit = 60; break;
        // Case matters for this letter only: "2m" is 120 seconds, while "2M" is two months of 30
        // days, 5184000 seconds.
        case 'M': unit = 2592000; break;
        case 'h': case 'H': unit = 3600; break;
        case 'd': case 'D': unit = 86400; break;
        default: break;
    }
    // Without a known suffix the whole text must be a number of seconds: "90" is 90, and "90x" is
    // refused because the x stays in the number.
    const QString number = unit ? text.chopped(1) : text;
    bool ok = false;
    const quint64 value = number.toULongLong(&ok, 10);
    if (!ok || value == 0)
        return false;
    // Checked: a count of days past 2^64 seconds must not wrap to a few hours.
    if (__builtin_mul_overflow(value, std::max<quint64>(unit, 1), secs))
    {
        *secs = std::numeric_limits<quint64>::max();
        return false;
    }
    return true;
}

quint32 Ec2StaticticsReporter::secsWithPostfix(const QString& text, quint32 defaultValue)
{
    quint64 secs = 0;
    // Only unusable text gets the default. An overflow also returns false, but with a large value,
    // and goes on to the limit below: "1h" gives 3600, "0d" gives the default, and a count of days
    // too large for 64 bits gives kMaxCycleSec.
    if (!cycleSecs(text, &secs) && secs == 0)
        return defaultValue;
    // A cycle beyond 136 years is as good as never: held at the largest one.
    return quint32(std::min<quint64>(secs, kMaxCycleSec));
}

QString Ec2StaticticsReporter::serverApi(const QString& administratorServerApi)
{
    // The local setting is the switch: while it is empty the result is empty, even if the
    // administrator has stored an address. Once it is set, the administrator's address takes
    // precedence.
    const QString configured = settingText(params::statisticsServerUrl);
    if (configured.isEmpty())
        return QString();
    const QString base = administratorServerApi.trimmed().isEmpty() ? configured : administratorServerApi.trimmed();
    // One trailing slash is dropped, since callers add "/" and the command themselves.
    return base.endsWith(QLatin1Char('/')) ? base.chopped(1) : base;
}

QString Ec2StaticticsReporter::authUser()
{
    const QString configured = settingText(params::statisticsUploadUser);
    return configured.isEmpty() ? DEFAULT_AUTH_USER : configured;
}

QString Ec2StaticticsReporter::authPassword()
{
    // Not read through settingText, which trims: spaces at either end belong to a password.
    return Settings::instance() ? Settings::instance()->value(params::statisticsUploadPassword).toString() : QString();
}

ErrorCode Ec2StaticticsReporter::readAdministratorParams(WmDbManager* db, WmUuid* adminId,
    ApiResourceParamWithRefDataList* params)
{
    params->clear();
    if (!db || !db->isInitialized())
        return ErrorCode::ioError;
    // A null id is looked up and handed back through the pointer; any other id is used as it is,
    // which saves the user query. Without an administrator the answer is a failure and *params
    // stays empty.
    if (adminId->isNull())
    {
        ApiUserDataList users;
        if (const ErrorCode result = db->doQuery(WmUuid(), users); result != ErrorCode::ok)
            return result;
        const auto admin = std::find_if(users.begin(), users.end(), [](const ApiUserData& u) { return u.isAdmin; });
        if (admin == users.end())
            return ErrorCode::failure;
        *adminId = admin->id;
    }
    // Never the null id: that would read every resource's parameters.
    return db->doQuery(*adminId, *params);
}

QString Ec2StaticticsReporter::paramValue(const ApiResourceParamWithRefDataList& params, const QString& name)
{
    // The first match wins. A missing parameter and an empty one look the same to callers that
    // test isEmpty().
    for (const ApiResourceParamWithRefData& param: params)
    {
        if (param.name == name)
            return param.value;
    }
    return QString();
}

ApiResourceParamWithRefDataList Ec2StaticticsReporter::administratorParams() const
{
    WmUuid adminId = m_adminId;
    ApiResourceParamWithRefDataList params;
    // Returns here so that a missing administrator is not searched for again at each call.
    if (adminId.isNull())
        return params;
    readAdministratorParams(m_db, &adminId, &params);
    return params;
}

void Ec2StaticticsReporter::saveAdministratorParams(const ApiResourceParamWithRefDataList& params)
{
    if (!m_queryProcessor || m_adminId.isNull())
        return;
    // Callers fill in names and values only; the owner is set here for each entry.
    ApiResourceParamWithRefDataList changed = params;
    for (ApiResourceParamWithRefData& param: changed)
        param.resourceId = m_adminId;
    WmTransaction<ApiResourceParamWithRefDataList> tran(ApiCommand::setResourceParams, changed);
    // What the reporter decides next reads these back: they are saved when this returns.
    auto saved = std::make_shared<std::promise<ErrorCode>>();
    std::future<ErrorCode> result = saved->get_future();
    // The handler only sets the promise, which suits the committer thread, and it needs no free
    // pool thread while this one blocks. The committer thread must not call this method, as it
    // would wait for itself. m_mutex must not be held either, or other users of it would wait for
    // the database.
    m_queryProcessor->processUpdateAsync(tran,
        [saved](ErrorCode errorCode) { saved->set_value(errorCode); },
        ServerQueryProcessor::HandlerThread::committer);
    if (const ErrorCode errorCode = result.get(); errorCode != ErrorCode::ok)
        log(WmLog::Warning, QStringLiteral("Could not save its parameters: %1").arg(toString(errorCode)));
}

QDateTime Ec2StaticticsReporter::now()
{
    return QDateTime::fromMSecsSinceEpoch(WmSyncTime::currentMSecsSinceEpoch(), Qt::UTC);
}

// --- REST -----------------------------------------------------------------------------------

ErrorCode Ec2StaticticsReporter::collectReportData(std::nullptr_t, ApiSystemStatistics* out)
{
    // An error part way leaves *out partly filled, so callers use it only when the result is ok.
    if (!m_db || !m_db->isInitialized())
        return ErrorCode::ioError;
    if (m_adminId.isNull())
        return ErrorCode::failure;

    ApiStreamHubDataExList servers;
    if (const ErrorCode result = m_db->doQuery(WmUuid(), servers); result != ErrorCode::ok)
        return result;
    // Each stored record is converted into the report's own element type, and that type decides
    // which fields are sent.
    for (const ApiStreamHubDataEx& server: servers)
        out->servers.emplace_back(server);

    ApiCameraDataExList cameras;
    if (const ErrorCode result = m_db->doQuery(WmUuid(), cameras); result != ErrorCode::ok)
        return result;
    for (const ApiCameraDataEx& camera: cameras)
    {
        if (camera.typeId != m_desktopCameraTypeId)
            out->cameras.emplace_back(camera);
    }

    if (const ErrorCode result = m_db->doQuery(nullptr, out->clients); result != ErrorCode::ok)
        return result;

    ApiBusinessRuleDataList rules;
    if (const ErrorCode result = m_db->doQuery(nullptr, rules); result != ErrorCode::ok)
        return result;
    for (const ApiBusinessRuleData& rule: rules)
        out->businessRules.emplace_back(rule);

    // Done last because it may write to the database: a collection that failed earlier creates no
    // id.
    out->systemId = getOrCreateSystemId();
    return ErrorCode::ok;
}

ErrorCode Ec2StaticticsReporter::triggerStatisticsReport(std::nullptr_t, ApiStatisticsServerInfo* out)
{
    // One trigger at a time. Otherwise the removeTimer of a second call would raise
    // m_timerDisabled while the first is in initiateReport, which would then refuse to send.
    QMutexLocker trigger(&m_triggerMutex);
    // Waits for a running check; the check then sends nothing and this report is the one.
    removeTimer();
    if (m_adminId.isNull())
        return ErrorCode::failure;
    out->systemId = getOrCreateSystemId();
    if (serverApi(QString()).isEmpty())
    {
        out->status = QStringLiteral("notConfigured");
        setupTimer();
        return ErrorCode::ok;
    }
    out->status = QStringLiteral("initiated");
    const ErrorCode result = initiateReport(&out->url);
    // After a successful start finishReport arms the timer; on the other paths nothing else would,
    // and the periodic checks would stop.
    if (result != ErrorCode::ok)
        setupTimer();
    return result;
}

WmUuid Ec2StaticticsReporter::getOrCreateSystemId()
{
    const ApiResourceParamWithRefDataList params = administratorParams();
    const QString systemName = WmCommonModule::instance()->systemName();
    const QString storedId = paramValue(params, SYSTEM_ID);
    // The id belongs to the system name it was made for. If a system "Office" is renamed to
    // "Plant", the stored name no longer matches and a new id is made. The same happens when the
    // stored id is malformed or null.
    if (paramValue(params, SYSTEM_NAME_FOR_ID) == systemName && !storedId.isEmpty())
    {
        bool ok = false;
        const WmUuid id = WmUuid::fromStringSafe(storedId, &ok);
        if (ok && !id.isNull())
            return id;
    }
    const WmUuid id = WmUuid::createUuid();
    // Id and name are saved in one update, as the id is only accepted together with its name.
    ApiResourceParamWithRefDataList changed(2);
    changed[0].name = SYSTEM_ID;
    changed[0].value = id.toString();
    changed[1].name = SYSTEM_NAME_FOR_ID;
    changed[1].value = systemName;
    saveAdministratorParams(changed);
    return id;
}

// --- the check timer -----------------------------------------------------------------------

void Ec2StaticticsReporter::setupTimer()
{
    // Arms a single check, replacing one that is still queued. It does nothing during a removal or
    // after shutdown began, so a completion that arrives then can call it without harm to the
    // removal. Takes m_mutex, so callers must not hold it.
    QMutexLocker lock(&m_mutex);
    if (m_timerDisabled > 0 || m_terminated || m_adminId.isNull())
        return;
    // The id of the check that calls this is no longer queued: deleting it does nothing.
    if (m_timerId)
        TimerManager::instance()->deleteTimer(*m_timerId);
    const quint32 delay = m_timerCycle;
    m_timerId = TimerManager::instance()->addTimer([this](TimerManager::TimerId) { timerEvent(); }, int(delay));
    log(WmLog::Debug, QStringLiteral("Timer is set with delay %1").arg(delay));
}

void Ec2StaticticsReporter::removeTimer()
{
    std::optional<quint64> timerId;
    {
        QMutexLocker lock(&m_mutex);
        // A counter, so that overlapping removals do not end each other's ban. While it is above
        // zero, setupTimer arms nothing and initiateReport registers no client. The timer id is
        // taken in the same step, and a check that runs now cannot replace it.
        ++m_timerDisabled;
        std::swap(timerId, m_timerId);
    }
    // Waits for a check that runs: it can neither re-arm nor start an upload meanwhile.
    if (timerId)
        TimerManager::instance()->joinAndDeleteTimer(*timerId);
    // Only now: the client of an upload that the check has just started is the current one.
    zr_http::AsyncHttpClientPtr client;
    {
        QMutexLocker lock(&m_mutex);
        client = m_httpClient;
    }
    if (client)
        client->pleaseStopSync();
    // Lifted only after the client has stopped, because its completion calls setupTimer and would
    // otherwise arm a check behind the removal's back.
    QMutexLocker lock(&m_mutex);
    --m_timerDisabled;
}

void Ec2StaticticsReporter::checkNow()
{
    QMutexLocker lock(&m_mutex);
    // Brings the queued check forward; with no timer armed it does nothing, and the check still
    // applies its usual tests.
    if (m_timerId)
        TimerManager::instance()->modifyTimerDelay(*m_timerId, 0);
}

quint32 Ec2StaticticsReporter::timerCycleMs() const
{
    QMutexLocker lock(&m_mutex);
    return m_timerCycle;
}

std::optional<QDateTime> Ec2StaticticsReporter::plannedReportTime() const
{
    QMutexLocker lock(&m_mutex);
    // Empty until a check has made a plan, and again after a successful report.
    return m_plannedReportTime;
}

void Ec2StaticticsReporter::timerEvent()
{
    // m_timerId keeps this check's id until it re-arms: a removal waits for it.
    // Not configured: nothing is planned, recorded or sent.
    const bool enabled = !serverApi(QString()).isEmpty() && (m_voteReader ? m_voteReader() : isAllowed(m_db));
    {
        // Said at info level when it changes, not at every check.
        QMutexLocker lock(&m_mutex);
        // Before the first check m_saidEnabled has no value, and value_or(!enabled) then gives the
        // opposite of the current state, so the first state is always logged.
        if (enabled != m_saidEnabled.value_or(!enabled))
            log(WmLog::Info, enabled ? QStringLiteral("Automatic report system is enabled")
                : QStringLiteral("Automatic report system is disabled"));
        m_saidEnabled = enabled;
    }
    if (!enabled)
    {
        log(WmLog::Debug, QStringLiteral("Automatic report system is disabled"));
        setupTimer();
        return;
    }

    const QDateTime current = now();
    const ApiResourceParamWithRefDataList params = administratorParams();
    const QDateTime last = QDateTime::fromString(paramValue(params, SR_LAST_TIME), Qt::ISODate);
    // With no readable last time, the current one is stored as a starting point, so a restart
    // counts from it and not from zero again. The variable itself stays invalid, and the plan
    // below starts from the current time.
    if (!last.isValid())
    {
        ApiResourceParamWithRefDataList changed(1);
        changed[0].name = SR_LAST_TIME;
        changed[0].value = current.toString(Qt::ISODate);
        saveAdministratorParams(changed);
    }

    // The administrator's cycle comes first, then the host's setting, then the default of
    // secsWithPostfix.
    QString cycleText = paramValue(params, SR_TIME_CYCLE);
    if (cycleText.isEmpty())
        cycleText = settingText(params::statisticsReportTimeCycle);
    // The spans in 64 bits: 1.8 cycles of a long cycle do not fit 32 bits.
    const qint64 cycle = secsWithPostfix(cycleText);

    std::optional<QDateTime> plan;
    {
        QMutexLocker lock(&m_mutex);
        // A plan is kept between checks, since a fresh draw each time would give each check
        // another chance of an early date. It is dropped when it lies more than 1.8 cycles ahead,
        // as after the cycle was shortened: with a cycle of one day, a plan 20 days away exceeds
        // 155520 seconds and is drawn again.
        if (m_plannedReportTime && *m_plannedReportTime <= current.addSecs(cycle + cycle * 80 / 100))
            plan = m_plannedReportTime;
    }
    if (!plan)
    {
        // The draw is 0 to 49, so the plan falls 30 to 79 percent of a cycle after the last
        // report, which spreads the systems out. For 30 days that is 9 to 23.7 days. If the last
        // report is long ago the plan may already have passed, and this same check sends.
        const qint64 random = QRandomGenerator::global()->bounded(50);
        plan = (last.isValid() ? last : current).addSecs(cycle * 30 / 100 + random * cycle / 100);
        QMutexLocker lock(&m_mutex);
        m_plannedReportTime = plan;
        log(WmLog::Info, QStringLiteral("Last report was at %1, the next planned for %2")
            .arg(last.isValid() ? last.toString(Qt::ISODate) : QStringLiteral("NEWER"), plan->toString(Qt::ISODate)));
    }

    if (current < *plan)
    {
        setupTimer();
        return;
    }
    // A started upload arms the timer from finishReport. After a failure the plan stays in the
    // past, so the next check tries again.
    if (initiateReport(nullptr) != ErrorCode::ok)
        setupTimer();
}

ErrorCode Ec2StaticticsReporter::initiateReport(QString* url)
{
    // Shared by the timer check and the REST trigger. Unless it returns ok, no timer has been
    // armed here and the caller must do so.
    ApiSystemStatistics data;
    if (const ErrorCode result = collectReportData(nullptr, &data); result != ErrorCode::ok)
    {
        log(WmLog::Warning, QStringLiteral("Could not collect data, error: %1").arg(toString(result)));
        return result;
    }
    const QString base = serverApi(paramValue(administratorParams(), SR_SERVER_API));
    if (base.isEmpty())
        return ErrorCode::failure;

    const zr_http::AsyncHttpClientPtr client = zr_http::AsyncHttpClient::create();
    // A direct connection runs finishReport in the thread that emits the signal, which is why it
    // takes m_mutex for the members it changes.
    connect(client.get(), &zr_http::AsyncHttpClient::done, this,
        [this](zr_http::AsyncHttpClientPtr done) { finishReport(done); }, Qt::DirectConnection);
    client->setUserName(authUser());
    client->setUserPassword(authPassword());
    const QUrl target(QStringLiteral("%1/%2").arg(base, SERVER_API_COMMAND));

    zr_http::AsyncHttpClientPtr previous;
    {
        QMutexLocker lock(&m_mutex);
        // A removal waits for this check to return: it stops or sends itself.
        if (m_timerDisabled > 0 || m_terminated)
        {
            log(WmLog::Debug, QStringLiteral("No report while the timer is being removed"));
            return ErrorCode::failure;
        }
        // Swapped under the lock that also checks for a removal, so a later removal finds the new
        // client. The old one is stopped after the lock is released, because its completion takes
        // the same mutex.
        previous = std::exchange(m_httpClient, client);
    }
    if (previous)
        previous->pleaseStopSync();

    const QByteArray contentType = Wm::serializationFormatToHttpContentType(Wm::SerializationFormat::json);
    if (!client->doPost(target, contentType, QJson::serialized(data)))
    {
        // Doubled before the caller arms the timer, so the longer delay already applies to the
        // next check.
        doubleTimerCycle();
        log(WmLog::Warning, QStringLiteral("Could not doPost to %1, update timer cycle to %2")
            .arg(target.toString(QUrl::RemoveUserInfo)).arg(timerCycleMs()));
        return ErrorCode::failure;
    }
    log(WmLog::Debug, QStringLiteral("Sending statistics asynchronously to %1").arg(target.toString(QUrl::RemoveUserInfo)));
    // The address goes into the REST answer, so a user name or password in it is left out.
    if (url)
        *url = target.toString(QUrl::RemoveUserInfo);
    return ErrorCode::ok;
}

void Ec2StaticticsReporter::doubleTimerCycle()
{
    QMutexLocker lock(&m_mutex);
    // Multiplied in 64 bits so that the product cannot wrap before it is capped. A cycle of 10
    // minutes would go to 20, then 40, up to the limit; a successful report sets it back.
    m_timerCycle = quint32(std::min<quint64>(quint64(m_timerCycle) * 2, kMaxTimerCycleMs));
}

void Ec2StaticticsReporter::finishReport(const zr_http::AsyncHttpClientPtr& client)
{
    const bool succeeded = !client->failed() && client->response()
        && zr_http::StatusCode::isSuccessCode(client->response()->statusCode);
    const QString target = client->url().toString(QUrl::RemoveUserInfo);
    if (succeeded)
    {
        {
            QMutexLocker lock(&m_mutex);
            // The delay goes back to its start and the plan is cleared, so the next check draws a
            // new one. After a failure both the plan and the stored time stay, and the next check
            // sends as soon as it runs.
            m_timerCycle = kInitialTimerCycleMs;
            m_plannedReportTime.reset();
        }
        log(WmLog::Info, QStringLiteral("Statistics report successfully sent to %1").arg(target));
        ApiResourceParamWithRefDataList changed(1);
        changed[0].name = SR_LAST_TIME;
        changed[0].value = now().toString(Qt::ISODate);
        // Returns once the update has been answered, so a check armed below reads the new time
        // when the save succeeded.
        saveAdministratorParams(changed);
    }
    else
    {
        doubleTimerCycle();
        log(WmLog::Warning, QStringLiteral("doPost to %1 has failed, update timer cycle to %2")
            .arg(target).arg(timerCycleMs()));
    }
    // Comes last on both paths, so the new check sees the final delay, plan and stored time.
    // During a removal it does nothing, and the one who removed the timer takes over.
    setupTimer();
}

} // namespace ec2
