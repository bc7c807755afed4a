/*
 * Turns the signals of an asynchronous client into blocking calls. The signal handlers put body
 * bytes and progress flags into a shared Exchange, and the calling thread sleeps on its condition
 * variable until they change. startRequest clears that state, sends the request and waits for the
 * header; readSomeBody then drains what has gathered, and doRequest runs both to collect a whole
 * body. Status, headers and errors are copied into Private without a lock, so calls on one object
 * must not overlap.
 */
#include "wm_http_client.h"

#include <condition_variable>
#include <mutex>

namespace {

// What the client's signals report, shared with the handlers so that a late signal
// never touches a destroyed client.
struct Exchange
{
    std::mutex mutex;
    std::condition_variable changed;
    bool headerArrived = false;
    bool finished = false;
    // Bytes received but not yet taken by readSomeBody; a reader that comes late finds several
    // pieces joined in order of arrival.
    QByteArray pendingBody;
};

} // namespace

struct WmHttpClient::Private
{
    zr_http::AsyncHttpClientPtr client = zr_http::AsyncHttpClient::create();
    std::shared_ptr<Exchange> exchange = std::make_shared<Exchange>();
    zr_http::Response response;
    // This and sysError are copies of the client's outcome, taken when the header wait ends and
    // again once readSomeBody sees the end, so a failure in mid-body shows here only after that
    // read.
    bool failed = false;
    int sysError = 0;
};

WmHttpClient::WmHttpClient(): d(new Private)
{
    // The handlers capture this pointer and not the object, which keeps the Exchange alive for as
    // long as a handler exists.
    const std::shared_ptr<Exchange> exchange = d->exchange;
    QObject::connect(d->client.get(), &zr_http::AsyncHttpClient::responseReceived,
        [exchange](zr_http::AsyncHttpClientPtr client)
        {
            const QByteArray bytes = client->fetchMessageBodyBuffer();
            std::lock_guard<std::mutex> lock(exchange->mutex);
            exchange->pendingBody += bytes;
            exchange->headerArrived = true;
            exchange->changed.notify_all();
        });
    QObject::connect(d->client.get(), &zr_http::AsyncHttpClient::someMessageBodyAvailable,
        [exchange](zr_http::AsyncHttpClientPtr client)
        {
            const QByteArray bytes = client->fetchMessageBodyBuffer();
            std::lock_guard<std::mutex> lock(exchange->mutex);
            exchange->pendingBody += bytes;
            exchange->changed.notify_all();
        });
    QObject::connect(d->client.get(), &zr_http::AsyncHttpClient::done,
        [exchange](zr_http::AsyncHttpClientPtr client)
        {
            const QByteArray bytes = client->fetchMessageBodyBuffer();
            // The last bytes and the finished flag are set under one lock, so a reader that sees
            // finished also has the whole rest of the body in pendingBody.
            std::lock_guard<std::mutex> lock(exchange->mutex);
            exchange->pendingBody += bytes;
            exchange->finished = true;
            exchange->changed.notify_all();
        });
}

WmHttpClient::~WmHttpClient()
{
    d->client->pleaseStopSync();
}

void WmHttpClient::setSendTimeoutMs(int ms) { d->client->setSendTimeoutMs(ms); }
void WmHttpClient::setResponseReadTimeoutMs(int ms) { d->client->setResponseReadTimeoutMs(ms); }
void WmHttpClient::setMessageBodyReadTimeoutMs(int ms) { d->client->setMessageBodyReadTimeoutMs(ms); }
void WmHttpClient::setUserName(const QString& userName) { d->client->setUserName(userName); }
void WmHttpClient::setUserPassword(const QString& password) { d->client->setUserPassword(password); }
void WmHttpClient::setAuthType(zr_http::AuthType authType) { d->client->setAuthType(authType); }
void WmHttpClient::addAdditionalHeader(const QByteArray& name, const QByteArray& value)
{
    d->client->addAdditionalHeader(name, value);
}
void WmHttpClient::removeAdditionalHeader(const QByteArray& name) { d->client->removeAdditionalHeader(name); }

bool WmHttpClient::doGet(const QUrl& url)
{
    return doRequest(zr_http::Method::get, url);
}

bool WmHttpClient::doPost(const QUrl& url, const QByteArray& contentType, const QByteArray& body)
{
    return doRequest(zr_http::Method::post, url, contentType, body);
}

bool WmHttpClient::doRequest(const QByteArray& method, const QUrl& url, const QByteArray& contentType,
    const QByteArray& body)
{
    if (!startRequest(method, url, contentType, body))
        return false;
    QByteArray piece;
    // The client's own timeouts end the wait.
    while (readSomeBody(&piece, 24 * 60 * 60 * 1000)) {}
    // Only this path fills response().body; after a bare startRequest it stays empty and the bytes
    // go to the caller of readSomeBody. A body that breaks off leaves its first part here, with
    // the status kept, while the result is false.
    d->response.body = piece;
    return !d->failed;
}

bool WmHttpClient::startRequest(const QByteArray& method, const QUrl& url, const QByteArray& contentType,
    const QByteArray& body)
{
    {
        // Must come before the client starts: flags left from the previous request would end the
        // wait below at once.
        std::lock_guard<std::mutex> lock(d->exchange->mutex);
        d->exchange->headerArrived = false;
        d->exchange->finished = false;
        d->exchange->pendingBody.clear();
    }
    d->response = zr_http::Response();
    d->failed = false;
    d->sysError = 0;
    if (!d->client->doRequest(method, url, contentType, body))
    {
        d->failed = true;
        return false;
    }
    std::unique_lock<std::mutex> lock(d->exchange->mutex);
    // A request that fails before any header sets only finished, so waiting for headerArrived
    // alone would never end.
    d->exchange->changed.wait(lock, [this]() { return d->exchange->headerArrived || d->exchange->finished; });
    lock.unlock();
    if (const zr_http::Response* response = d->client->response())
    {
        d->response.statusCode = response->statusCode;
        d->response.reasonPhrase = response->reasonPhrase;
        d->response.version = response->version;
        d->response.headers = response->headers;
    }
    d->failed = d->client->failed();
    d->sysError = d->client->lastSysErrorCode();
    // Tells whether a status line was received, not whether the exchange went well: a 404 gives
    // true, and failed() may already be set as well.
    return d->response.statusCode != 0;
}

bool WmHttpClient::readSomeBody(QByteArray* out, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(d->exchange->mutex);
    const bool ready = d->exchange->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
        [this]() { return !d->exchange->pendingBody.isEmpty() || d->exchange->finished; });
    // Noted before the buffer is cleared, since the result depends on it.
    const bool hadBody = !d->exchange->pendingBody.isEmpty();
    out->append(d->exchange->pendingBody);
    d->exchange->pendingBody.clear();
    const bool finished = d->exchange->finished;
    lock.unlock();
    if (finished)
    {
        d->failed = d->client->failed();
        d->sysError = d->client->lastSysErrorCode();
    }
    // The final piece still gives true, and the next call, finding finished and no bytes, gives
    // false. After a failure the result is false even though the last bytes were appended to *out.
    return ready && hadBody && !(finished && d->failed);
}

bool WmHttpClient::isBodyComplete() const
{
    std::lock_guard<std::mutex> lock(d->exchange->mutex);
    return d->exchange->finished && d->exchange->pendingBody.isEmpty();
}

int WmHttpClient::statusCode() const { return d->response.statusCode; }
const zr_http::Response& WmHttpClient::response() const { return d->response; }
QByteArray WmHttpClient::contentType() const { return zr_http::getHeaderValue(d->response.headers, "Content-Type"); }
bool WmHttpClient::failed() const { return d->failed; }
int WmHttpClient::lastSysErrorCode() const { return d->sysError; }
QString WmHttpClient::lastErrorText() const { return d->client->lastErrorText(); }
zr_http::AsyncHttpClientPtr WmHttpClient::asyncClient() const { return d->client; }
