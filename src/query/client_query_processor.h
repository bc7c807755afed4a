// ClientQueryProcessor: the back end of every operation of a remote connection. A read
// becomes one HTTP GET of "/ec2/<command>" with the input's query items and
// "format=ubjson"; a change becomes one HTTP POST of the whole transaction in UBJSON to
// the same path. The answer becomes an ErrorCode (and, for a read, the decoded output)
// for the caller's handler:
//
//     no answer, connection failure, time-out       2
//     the server's certificate not trusted          17 (logged with the check that failed)
//     401                                           5 (6 for a read whose "X-Auth-Result" reads as 7)
//     501                                           4
//     200                                           0 (a read whose body does not decode: 8)
//     200 that does not prove the server            8 (nothing of it is taken)
//     any other status                              3
//     the request could not be started              1, from an Ec2ThreadPool thread
//
// FixedUrlClientQueryProcessor: the front through which one remote connection (and its
// managers) reaches the factory's processor with the server URL of that connection; it
// offers the operations of ServerQueryProcessor in the same shape, so a manager
// template works over either.
//
// Every request has an HTTP client of its own: response read time-out 30000 ms, send
// time-out 10000 ms, answers larger than the server accepts as a request body fail (2).
// Beneath them the processor keeps one connection pool for the process: connections to a
// server (per user) stay open between requests, and the server's Digest nonce is reused
// with a growing nonce count, so that a request pays neither a TCP connect nor a 401
// round trip once an earlier one has left both. A kept connection found closed is tried
// again on a new one only by a read; a change whose fate is unknown answers 2, since the
// server may have applied it.
// Credentials of the URL go to the client (Digest) and never into the request URL or a
// log line. The server proves itself in turn: a 200 is taken only with the
// "Authentication-Info" that a holder of those credentials' HA1 makes for that request
// (an impostor at the URL, who cannot, gets nothing taken: 8).
//
// Ownership: the connection factory owns the one ClientQueryProcessor; every remote
// connection shares its FixedUrlClientQueryProcessor, which points to it without owning
// it: a connection the host keeps after deleting the factory answers every request with 1
// (in the caller's thread) and is dropped safely. Stopping: destroying the processor (or
// stopAllRequests) stops every running request; destroying a fixed-URL processor stops
// that connection's requests. Either way no handler of a stopped request is called, and
// when the call returns no handler of those requests is running in another thread (a
// handler that itself drops the last reference is not waited for).
//
// Threading: requests start in the caller's thread (any thread); answers are decoded and
// handlers run in the network I/O thread that completes the request, possibly before the
// starting call has returned. The processor mutex and a fixed-URL processor's mutex are
// never held together nor while a handler runs, so a handler may start new requests.
#pragma once

#include "base/ec2_thread_pool.h"
#include "rest/request_params.h"
#include "transaction/transaction.h"

#include "common/api/ec2_error_code.h"
#include "common/http/async_http_client.h"
#include "common/http/http_connection_pool.h"
#include "common/encoding/wm_json.h"
#include "common/encoding/wm_serialization_format.h"
#include "common/encoding/wm_ubjson.h"

#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <functional>
#include <memory>
#include <utility>

namespace ec2 {

namespace detail {

// Decodes a 200 answer by its content type alone (JSON or UBJSON); false for anything else.
template<class Output>
bool decodeAnswer(const QByteArray& contentType, const QByteArray& body, Output* output)
{
    bool ok = false;
    switch (Wm::serializationFormatFromHttpContentType(contentType))
    {
        case Wm::SerializationFormat::json:
            *output = QJson::deserialized<Output>(body, Output{}, &ok);
            return ok;
        case Wm::SerializationFormat::ubjson:
            *output = WmUbjson::deserialized<Output>(body, Output{}, &ok);
            return ok;
        default:
            return false;
    }
}

} // namespace detail

class ClientQueryProcessor: public QObject
{
    Q_OBJECT
    struct State;

public:
    static constexpr int kResponseReadTimeoutMs = 30000;
    static constexpr int kSendTimeoutMs = 10000;
    // An answer may be as large as a request body the server accepts, no larger.
    static constexpr qint64 kMaxAnswerBodyBytes = 64 * 1024 * 1024;

    ClientQueryProcessor();
    ~ClientQueryProcessor() override;

    // GET of `command` at the URL's server: handler(ErrorCode, const Output&). `owner`
    // groups the requests that stopRequests(owner) stops.
    template<class Input, class Output, class Handler>
    void processQueryAsync(const QUrl& url, ApiCommand::Value command, Input input, Handler handler,
        const void* owner = nullptr);
    // POST of the transaction as it is (nothing filled, nothing cached): handler(ErrorCode).
    template<class T, class Handler>
    void processUpdateAsync(const QUrl& url, const WmTransaction<T>& tran, Handler handler,
        const void* owner = nullptr);

    // The completions of a GET and of a POST; they use nothing of the processor.
    template<class Output, class Handler>
    static void processHttpGetResponse(zr_http::AsyncHttpClientPtr client, Handler handler);
    template<class Handler>
    static void processHttpPostResponse(zr_http::AsyncHttpClientPtr client, Handler handler);

    // Stops the running requests of `owner`, or all of them: see the top of this file.
    void stopRequests(const void* owner);
    void stopAllRequests();
    int runningRequestCount() const;

    // For tests of the time-outs; the defaults are the constants above.
    void setTimeouts(int responseReadTimeoutMs, int sendTimeoutMs);
    // The connections and Digest state shared by the requests; for tests.
    zr_http::HttpConnectionPoolPtr connectionPool() const;

    // Tells a holder that may outlive the processor whether it still exists, and stops an
    // owner's requests while it does. Copyable; any thread.
    class Lifetime
    {
    public:
        bool expired() const { return m_state.expired(); }
        void stopRequests(const void* owner) const;

    private:
        friend class ClientQueryProcessor;
        std::weak_ptr<State> m_state;
    };
    Lifetime lifetime() const;

public slots:
    void onHttpDone(zr_http::AsyncHttpClientPtr client);

private:
    using Completion = std::function<void()>;

    // Steps shared by GET and POST: a new client with time-outs, limits, credentials moved
    // out of `url`, the runtime header and the path of the command.
    zr_http::AsyncHttpClientPtr prepareRequest(QUrl* url, ApiCommand::Value command) const;
    void addVideowallHeader(const zr_http::AsyncHttpClientPtr& client) const;
    // Connects `done`, starts under the processor mutex and registers the completion;
    // when the start fails, `notStarted` runs on the pool and nothing is registered.
    void startRequest(const zr_http::AsyncHttpClientPtr& client, const std::function<bool()>& start,
        Completion completion, Completion notStarted, const void* owner);
    static void postNotStarted(Completion task);
    // Whether the 200 proves the server (the HTTP client's serverProof); logs when not.
    static bool isProved(const zr_http::AsyncHttpClient& client);
    // Of a request that got no answer: 17 for a certificate this side does not trust, else 2.
    static ErrorCode failureCode(const zr_http::AsyncHttpClient& client);
    static ErrorCode getAnswerCode(const zr_http::AsyncHttpClient& client);
    static ErrorCode postAnswerCode(const zr_http::AsyncHttpClient& client);

    // Kept apart from the object so that a handler that destroys the processor leaves
    // onHttpDone something valid to finish with.
    const std::shared_ptr<State> m_state;
};

// --- templates -----------------------------------------------------------------------------

template<class Input, class Output, class Handler>
void ClientQueryProcessor::processQueryAsync(const QUrl& url, ApiCommand::Value command, Input input,
    Handler handler, const void* owner)
{
    QUrl requestUrl = url;
    const zr_http::AsyncHttpClientPtr client = prepareRequest(&requestUrl, command);
    addVideowallHeader(client);
    QUrlQuery query;
    toUrlParams(input, &query);
    toUrlParams(Wm::SerializationFormat::ubjson, &query);
    requestUrl.setQuery(query);

    startRequest(client, [&]() { return client->doGet(requestUrl); },
        [client, handler]() { processHttpGetResponse<Output>(client, handler); },
        [handler]() mutable { handler(ErrorCode::failure, Output{}); },
        owner);
}

template<class T, class Handler>
void ClientQueryProcessor::processUpdateAsync(const QUrl& url, const WmTransaction<T>& tran, Handler handler,
    const void* owner)
{
    QUrl requestUrl = url;
    const zr_http::AsyncHttpClientPtr client = prepareRequest(&requestUrl, tran.command);
    const QByteArray body = WmUbjson::serialized(tran);
    const QByteArray contentType = Wm::serializationFormatToHttpContentType(Wm::SerializationFormat::ubjson);

    startRequest(client, [&]() { return client->doPost(requestUrl, contentType, body); },
        [client, handler]() { processHttpPostResponse(client, handler); },
        [handler]() mutable { handler(ErrorCode::failure); },
        owner);
}

template<class Output, class Handler>
void ClientQueryProcessor::processHttpGetResponse(zr_http::AsyncHttpClientPtr client, Handler handler)
{
    const ErrorCode errorCode = getAnswerCode(*client);
    if (errorCode != ErrorCode::ok)
    {
        handler(errorCode, Output{});
        return;
    }
    Output output{};
    if (!detail::decodeAnswer(client->contentType(), client->fetchMessageBodyBuffer(), &output))
    {
        handler(ErrorCode::badResponse, Output{});
        return;
    }
    handler(ErrorCode::ok, static_cast<const Output&>(output));
}

template<class Handler>
void ClientQueryProcessor::processHttpPostResponse(zr_http::AsyncHttpClientPtr client, Handler handler)
{
    handler(postAnswerCode(*client));
}

// ---------------------------------------------------------------------------------------------

class FixedUrlClientQueryProcessor
{
public:
    FixedUrlClientQueryProcessor(ClientQueryProcessor* clientProcessor, const QUrl& url);
    // Stops this connection's running requests: no handler of theirs runs afterwards.
    ~FixedUrlClientQueryProcessor();

    FixedUrlClientQueryProcessor(const FixedUrlClientQueryProcessor&) = delete;
    FixedUrlClientQueryProcessor& operator=(const FixedUrlClientQueryProcessor&) = delete;

    // A request after the factory's processor is gone cannot start: 1, in this thread.
    template<class T, class Handler>
    void processUpdateAsync(const WmTransaction<T>& tran, Handler handler)
    {
        if (m_lifetime.expired())
        {
            handler(ErrorCode::failure);
            return;
        }
        m_clientProcessor->processUpdateAsync(url(), tran, std::move(handler), this);
    }

    template<class Input, class Output, class Handler>
    void processQueryAsync(ApiCommand::Value command, Input input, Handler handler)
    {
        if (m_lifetime.expired())
        {
            handler(ErrorCode::failure, Output{});
            return;
        }
        m_clientProcessor->template processQueryAsync<Input, Output>(url(), command, std::move(input),
            std::move(handler), this);
    }

    // The server URL with the login's credentials: secret, never for a log line.
    QUrl url() const;
    QString userName() const;
    // A user save that changed the logged-in user's password: later requests use it;
    // requests already running keep the credentials they started with.
    void setPassword(const QString& password);

private:
    ClientQueryProcessor* const m_clientProcessor;
    const ClientQueryProcessor::Lifetime m_lifetime;
    QUrl m_url;
    mutable QMutex m_mutex;
};

using FixedUrlClientQueryProcessorPtr = std::shared_ptr<FixedUrlClientQueryProcessor>;

} // namespace ec2
