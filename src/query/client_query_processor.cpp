/*
 * Carries each HTTP request from its start to its answer. prepareRequest builds a client,
 * startRequest registers it in State together with a completion, and onHttpDone takes the entry
 * out and runs that completion, which turns the HTTP result into an ErrorCode. A done signal and a
 * stop compete for the entry under the State mutex, and whichever removes it decides whether the
 * handler is called. FixedUrlClientQueryProcessor passes its own address as the owner of its
 * requests, so its destructor stops those and no others.
 */
#include "client_query_processor.h"

#include "common/http/wm_digest_authenticator.h"
#include "common/identity/wm_common_module.h"
#include "common/api/wm_protocol_constants.h"
#include "common/api/wm_trellis_connection_factory.h"
#include "common/log/wm_log.h"
#include "common/log/wm_url_helper.h"

#include <QtCore/QWaitCondition>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace ec2 {

struct ClientQueryProcessor::State
{
    // Lives from a successful start until onHttpDone or a stop takes it out. The completion holds
    // a reference to the client as well, so both must be let go before the client can be
    // destroyed.
    struct Request
    {
        Completion completion;
        // Compared by address and never dereferenced, so it may point to an object that is being
        // destroyed.
        const void* owner = nullptr;
    };
    // A completion being run, so that a stop can wait for it.
    struct Running
    {
        const void* owner = nullptr;
        // Lets a stop called from inside a handler skip the completion it is itself part of;
        // waiting for that one would never end.
        std::thread::id thread;
    };

    // Guards the two collections and the two time-outs. The connection pool pointer is const and
    // is read without it.
    mutable QMutex mutex;
    // Ordered by the address of the client object.
    std::map<zr_http::AsyncHttpClientPtr, Request> runningHttpRequests;
    std::vector<Running> runningCompletions;
    QWaitCondition completionDone;
    int responseReadTimeoutMs = kResponseReadTimeoutMs;
    int sendTimeoutMs = kSendTimeoutMs;
    const zr_http::HttpConnectionPoolPtr connectionPool = zr_http::HttpConnectionPool::create();

    // Stops the registered requests that `match` selects and waits until no completion
    // that it selects runs in another thread. Never holds the mutex while a client stops
    // or a dropped completion is destroyed.
    template<class Match>
    void stop(Match match)
    {
        QMutexLocker lock(&mutex);
        // The search begins anew after each stop, because the mutex was released meanwhile and
        // other threads may have added or erased entries. A matching request started during that
        // time is stopped too.
        for (;;)
        {
            const auto it = std::find_if(runningHttpRequests.begin(), runningHttpRequests.end(),
                [&](const auto& entry) { return match(entry.second.owner); });
            if (it == runningHttpRequests.end())
                break;
            // This copy keeps the client alive while the mutex is released, even if a done signal
            // erases the entry.
            zr_http::AsyncHttpClientPtr client = it->first;
            // onHttpDone takes this mutex, so waiting for it below with the mutex held would
            // deadlock.
            lock.unlock();
            client->pleaseStopSync(); // waits for a done signal in progress, which may remove the entry
            lock.relock();
            Completion dropped;
            // Looked up again by key: if the done signal won, the entry is gone and its completion
            // is running or has run, so there is nothing to drop.
            if (const auto stopped = runningHttpRequests.find(client); stopped != runningHttpRequests.end())
            {
                dropped = std::move(stopped->second.completion);
                runningHttpRequests.erase(stopped);
            }
            // Destroying the completion destroys what the handler captured, and such a destructor
            // may call back into the processor, which would lock this mutex a second time.
            lock.unlock();
            dropped = nullptr; // its handler is never called
            client.reset();
            lock.relock();
        }
        // Reached with the mutex held and no matching request registered. onHttpDone moves a
        // request from one collection to the other under a single lock, so none can slip between
        // the search above and the wait below.
        const std::thread::id self = std::this_thread::get_id();
        const auto runsElsewhere =
            [&]()
            {
                return std::any_of(runningCompletions.begin(), runningCompletions.end(),
                    [&](const Running& running) { return running.thread != self && match(running.owner); });
            };
        // The wait releases the mutex so that a finishing completion can remove itself. The
        // condition is tested again each time, since the end of any owner's completion wakes this
        // thread.
        while (runsElsewhere())
            completionDone.wait(&mutex);
    }
};

ClientQueryProcessor::ClientQueryProcessor():
    m_state(std::make_shared<State>())
{
}

// The stop runs here while the QObject base is still whole, so a done signal already being
// delivered can finish first.
ClientQueryProcessor::~ClientQueryProcessor()
{
    stopAllRequests();
}

void ClientQueryProcessor::stopRequests(const void* owner)
{
    m_state->stop([owner](const void* requestOwner) { return requestOwner == owner; });
}

void ClientQueryProcessor::stopAllRequests()
{
    m_state->stop([](const void*) { return true; });
}

// A request whose completion is already running is no longer counted, as its entry has been erased
// by then.
int ClientQueryProcessor::runningRequestCount() const
{
    QMutexLocker lock(&m_state->mutex);
    return int(m_state->runningHttpRequests.size());
}

// Takes effect for clients prepared afterwards; requests already running keep the values they were
// given.
void ClientQueryProcessor::setTimeouts(int responseReadTimeoutMs, int sendTimeoutMs)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->responseReadTimeoutMs = responseReadTimeoutMs;
    m_state->sendTimeoutMs = sendTimeoutMs;
}

zr_http::HttpConnectionPoolPtr ClientQueryProcessor::connectionPool() const
{
    return m_state->connectionPool;
}

ClientQueryProcessor::Lifetime ClientQueryProcessor::lifetime() const
{
    Lifetime result;
    result.m_state = m_state;
    return result;
}

// The locked pointer keeps State alive for the whole stop, even if the processor is destroyed
// meanwhile. Once State is gone this does nothing.
void ClientQueryProcessor::Lifetime::stopRequests(const void* owner) const
{
    if (const std::shared_ptr<State> state = m_state.lock())
        state->stop([owner](const void* requestOwner) { return requestOwner == owner; });
}

// Changes the caller's url in place, so the caller must pass its own copy and set the query items
// afterwards. The path is replaced as a whole, whatever the server URL had there.
zr_http::AsyncHttpClientPtr ClientQueryProcessor::prepareRequest(QUrl* url, ApiCommand::Value command) const
{
    const zr_http::AsyncHttpClientPtr client = zr_http::AsyncHttpClient::create();
    {
        QMutexLocker lock(&m_state->mutex);
        client->setResponseReadTimeoutMs(m_state->responseReadTimeoutMs);
        client->setSendTimeoutMs(m_state->sendTimeoutMs);
    }
    client->setMaxMessageBodyBytes(kMaxAnswerBodyBytes);
    client->setConnectionPool(m_state->connectionPool);

    // Fully decoded because the client needs the plain name: a user written as "a%40b" in the URL
    // is handed over as "a@b".
    const QString userName = url->userName(QUrl::FullyDecoded);
    if (!userName.isEmpty())
    {
        client->setUserName(userName);
        client->setUserPassword(url->password(QUrl::FullyDecoded));
        url->setUserName(QString());
        url->setPassword(QString());
    }
    client->addAdditionalHeader(Wm::EC2_RUNTIME_GUID_HEADER_NAME,
        WmCommonModule::instance()->runningInstanceGUID().toByteArray());
    url->setPath(QStringLiteral("/ec2/") + ApiCommand::toString(command));
    return client;
}

void ClientQueryProcessor::addVideowallHeader(const zr_http::AsyncHttpClientPtr& client) const
{
    const WmUuid videowallGuid = WmTrellisConnectionFactory::videowallGuid();
    if (!videowallGuid.isNull())
        client->addAdditionalHeader(Wm::VIDEOWALL_GUID_HEADER_NAME, videowallGuid.toString().toUtf8());
}

// start is called before this method returns, which is why the callers' lambdas may capture their
// locals by reference. The two completions outlive the call and must hold their own copies.
void ClientQueryProcessor::startRequest(const zr_http::AsyncHttpClientPtr& client,
    const std::function<bool()>& start, Completion completion, Completion notStarted, const void* owner)
{
    // Connected before the start so that an early done signal is not missed. The direct connection
    // runs onHttpDone in the thread that emits the signal, with no need for an event loop in the
    // processor's thread.
    connect(client.get(), &zr_http::AsyncHttpClient::done, this, &ClientQueryProcessor::onHttpDone,
        Qt::DirectConnection);
    {
        // Held across the start: a done signal that comes at once waits for its entry.
        QMutexLocker lock(&m_state->mutex);
        if (start())
        {
            m_state->runningHttpRequests.emplace(client, State::Request{std::move(completion), owner});
            return;
        }
    }
    // Outside the lock, because the task may run in this very thread and its handler may start
    // another request.
    postNotStarted(std::move(notStarted));
}

// The task is not moved into the pool call, since it is still needed here when the returned future
// is cancelled.
void ClientQueryProcessor::postNotStarted(Completion task)
{
    if (Ec2ThreadPool::run(task).isCanceled())
        task(); // no pool (the factory is going): answered here rather than lost
}

void ClientQueryProcessor::onHttpDone(zr_http::AsyncHttpClientPtr client)
{
    // A handler may destroy the processor: only the shared state is used from here on.
    const std::shared_ptr<State> state = m_state;
    const std::thread::id self = std::this_thread::get_id();
    Completion completion;
    const void* owner = nullptr;
    {
        QMutexLocker lock(&state->mutex);
        const auto it = state->runningHttpRequests.find(client);
        if (it == state->runningHttpRequests.end())
            return; // stopped meanwhile, or never registered: nothing to complete
        // Moved out before the erase, so the completion can run after the mutex is released.
        completion = std::move(it->second.completion);
        owner = it->second.owner;
        client->pleaseStopSync(); // from inside its own signal: returns at once
        state->runningHttpRequests.erase(it);
        // Added under the same lock as the erase, so a stop finds the request in one collection or
        // the other at every moment.
        state->runningCompletions.push_back(State::Running{owner, self});
    }

    // Takes the completion off the running list when onHttpDone is left, also by an exception; an
    // entry left behind would make a later stop wait forever.
    struct RunningGuard
    {
        State* state;
        const void* owner;
        std::thread::id thread;
        ~RunningGuard()
        {
            QMutexLocker lock(&state->mutex);
            auto& running = state->runningCompletions;
            // Entries with the same owner and thread are interchangeable, so removing the first
            // match is enough.
            const auto it = std::find_if(running.begin(), running.end(),
                [&](const State::Running& item) { return item.owner == owner && item.thread == thread; });
            if (it != running.end())
                running.erase(it);
            // Several stops for different owners may wait on this one condition, so all are woken
            // and each tests its own.
            state->completionDone.wakeAll();
        }
    } guard{state.get(), owner, self};

    completion();
    completion = nullptr; // the handler and the client go here, before the stop waiting for us is told
}

bool ClientQueryProcessor::isProved(const zr_http::AsyncHttpClient& client)
{
    if (client.serverProof() == zr_http::ServerProof::valid)
        return true;
    WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("ClientQueryProcessor: the answer of %1 does not prove it "
        "comes from a server that holds the login's credentials: not taken").arg(WmUrlHelper::toLogString(client.url())));
    return false;
}

ErrorCode ClientQueryProcessor::failureCode(const zr_http::AsyncHttpClient& client)
{
    if (client.lastSysErrorCode() != WmTlsError::certificateRejected)
        return ErrorCode::ioError;
    // Told apart from a server that does not answer: the host's trust needs a change.
    WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("ClientQueryProcessor: %1 is not trusted: %2")
        .arg(WmUrlHelper::toLogString(client.url()), client.lastErrorText()));
    return ErrorCode::certificateRejected;
}

ErrorCode ClientQueryProcessor::getAnswerCode(const zr_http::AsyncHttpClient& client)
{
    const zr_http::Response* response = client.response();
    if (client.failed() || !response)
        return failureCode(client);
    switch (response->statusCode)
    {
        case 200:
            return isProved(client) ? ErrorCode::ok : ErrorCode::badResponse;
        case 401:
        {
            // Only a header that parses as Auth_Forbidden gives temporary_unauthorized. A missing
            // header, unreadable text or any other result falls through to unauthorized.
            const QByteArray authResultText = zr_http::getHeaderValue(response->headers, Wm::AUTH_RESULT_HEADER_NAME);
            Wm::AuthResult authResult = Wm::Auth_OK;
            if (!authResultText.isEmpty() && Wm::fromString(QString::fromLatin1(authResultText), &authResult)
                && authResult == Wm::Auth_Forbidden)
            {
                return ErrorCode::temporary_unauthorized;
            }
            return ErrorCode::unauthorized;
        }
        case 501:
            return ErrorCode::unsupported;
        default:
            return ErrorCode::serverError;
    }
}

// Differs from getAnswerCode only at 401, where the authentication result header is not consulted.
ErrorCode ClientQueryProcessor::postAnswerCode(const zr_http::AsyncHttpClient& client)
{
    const zr_http::Response* response = client.response();
    if (client.failed() || !response)
        return failureCode(client);
    switch (response->statusCode)
    {
        case 200:
            return isProved(client) ? ErrorCode::ok : ErrorCode::badResponse;
        case 401:
            return ErrorCode::unauthorized;
        case 501:
            return ErrorCode::unsupported;
        default:
            return ErrorCode::serverError;
    }
}

// ---------------------------------------------------------------------------------------------

FixedUrlClientQueryProcessor::FixedUrlClientQueryProcessor(ClientQueryProcessor* clientProcessor, const QUrl& url):
    m_clientProcessor(clientProcessor),
    m_lifetime(clientProcessor->lifetime()),
    m_url(url)
{
}

// Goes through the lifetime and not through m_clientProcessor, which may already point to a
// destroyed object.
FixedUrlClientQueryProcessor::~FixedUrlClientQueryProcessor()
{
    m_lifetime.stopRequests(this);
}

// Returns a copy made under the mutex, as setPassword may change the URL from another thread.
QUrl FixedUrlClientQueryProcessor::url() const
{
    QMutexLocker lock(&m_mutex);
    return m_url;
}

QString FixedUrlClientQueryProcessor::userName() const
{
    QMutexLocker lock(&m_mutex);
    return m_url.userName(QUrl::FullyDecoded);
}

// Decoded mode takes a percent sign literally: the password "a%41" stays these four characters and
// does not become "aA". prepareRequest reads it back fully decoded, so both ends agree.
void FixedUrlClientQueryProcessor::setPassword(const QString& password)
{
    QMutexLocker lock(&m_mutex);
    m_url.setPassword(password, QUrl::DecodedMode);
}

} // namespace ec2
