#include "wm_digest_authenticator.h"

#include "detail/hmac.h"
#include "http_digest.h"

#include "common/identity/wm_app_info.h"
#include "common/api/wm_protocol_constants.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QRandomGenerator>

#include <deque>
#include <mutex>

namespace Wm {
namespace {

constexpr const char* kAuthResultNames[] = {
    "Auth_OK", "Auth_NoCredentials", "Auth_Malformed", "Auth_WrongCredentials",
    "Auth_StaleNonce", "Auth_WrongUri", "Auth_WrongRealm", "Auth_Forbidden",
};
constexpr int kAuthResultCount = int(sizeof(kAuthResultNames) / sizeof(kAuthResultNames[0]));

} // namespace

QString toString(AuthResult result)
{
    if (int(result) >= 0 && int(result) < kAuthResultCount)
        return QString::fromLatin1(kAuthResultNames[int(result)]);
    return QString::number(int(result));
}

bool fromString(const QString& text, AuthResult* result)
{
    for (int i = 0; i < kAuthResultCount; ++i)
    {
        if (text == QLatin1String(kAuthResultNames[i]))
        {
            *result = AuthResult(i);
            return true;
        }
    }
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0 || value >= kAuthResultCount)
        return false;
    *result = AuthResult(value);
    return true;
}

} // namespace Wm

namespace WmLexical {
QString serialized(Wm::AuthResult value) { return Wm::toString(value); }
bool deserialize(const QString& text, Wm::AuthResult* value) { return Wm::fromString(text, value); }
} // namespace WmLexical

namespace {

// Nonce counts seen for one nonce: the highest, and which of the 64 below it were used,
// so that requests sent in parallel on one nonce may arrive out of order.
struct NonceState
{
    qint64 createdMs = 0;
    quint64 maxNc = 0;
    quint64 seen = 0;   // bit i: maxNc - i was used

    bool use(quint64 nc)
    {
        if (nc > maxNc)
        {
            const quint64 shift = nc - maxNc;
            seen = shift >= 64 ? 0 : (seen << shift);
            seen |= 1;
            maxNc = nc;
            return true;
        }
        const quint64 age = maxNc - nc;
        if (age >= 64 || (seen & (quint64(1) << age)))
            return false;
        seen |= quint64(1) << age;
        return true;
    }
};

QByteArray randomBytes(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(data.data()), bytes / 4);
    return data;
}

QByteArray randomHex(int bytes)
{
    return randomBytes(bytes).toHex();
}

// A nonce is 16 random bytes and an 8-byte tag naming its issuer, in hex: the tag is an
// HMAC under a key of this process, so only this process tells (or makes) one of its own.
constexpr int kNonceRandomHex = 32;
constexpr int kNonceTagHex = 16;

QByteArray nonceTag(const QByteArray& randomPart, const WmUuid& issuer)
{
    static const QByteArray processKey = randomBytes(32);
    return zr_http::detail::hmacSha256(processKey, randomPart + issuer.toRfc4122()).left(kNonceTagHex / 2).toHex();
}

// A request target and the uri of its credentials name the same resource. The query is
// compared item by item: "a=1%26b=2" decodes to the same text as "a=1&b=2" but is one item,
// and whoever passes a request on must not turn one into the other.
bool sameTarget(const zr_http::Request& request, const QByteArray& uri)
{
    if (uri == request.requestTarget)
        return true;
    const QUrl url = QUrl::fromEncoded(uri);
    return url.path(QUrl::FullyDecoded) == request.url.path(QUrl::FullyDecoded)
        && QUrlQuery(url).queryItems(QUrl::FullyDecoded) == request.query().queryItems(QUrl::FullyDecoded);
}

} // namespace

struct WmDigestAuthenticator::Private
{
    std::shared_ptr<WmAuthProvider> provider;
    Settings settings;
    QElapsedTimer clock;
    std::mutex mutex;
    QHash<QByteArray, NonceState> nonces;
    std::deque<QByteArray> nonceOrder;  // creation order, for dropping the oldest

    qint64 nowMs() const { return clock.elapsed(); }

    QByteArray newNonce(const WmUuid& issuer)
    {
        const QByteArray randomPart = randomHex(kNonceRandomHex / 2);
        const QByteArray nonce = randomPart + nonceTag(randomPart, issuer);
        std::lock_guard<std::mutex> lock(mutex);
        dropExpiredLocked();
        while (int(nonces.size()) >= settings.maxNonces && !nonceOrder.empty())
        {
            nonces.remove(nonceOrder.front());
            nonceOrder.pop_front();
        }
        NonceState state;
        state.createdMs = nowMs();
        nonces.insert(nonce, state);
        nonceOrder.push_back(nonce);
        return nonce;
    }

    void dropExpiredLocked()
    {
        const qint64 now = nowMs();
        while (!nonceOrder.empty())
        {
            const auto it = nonces.constFind(nonceOrder.front());
            if (it != nonces.constEnd() && now - it->createdMs < settings.nonceLifetimeMs)
                break;
            nonces.remove(nonceOrder.front());
            nonceOrder.pop_front();
        }
    }

    // True when the nonce is ours, alive, and this count was not used with it before.
    bool useNonce(const QByteArray& nonce, quint64 nc)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = nonces.find(nonce);
        if (it == nonces.end())
            return false;
        if (nowMs() - it->createdMs >= settings.nonceLifetimeMs)
            return false;
        return it->use(nc);
    }
};

WmDigestAuthenticator::WmDigestAuthenticator(std::shared_ptr<WmAuthProvider> provider):
    WmDigestAuthenticator(std::move(provider), Settings())
{
}

WmDigestAuthenticator::WmDigestAuthenticator(std::shared_ptr<WmAuthProvider> provider, const Settings& settings):
    d(new Private)
{
    d->provider = std::move(provider);
    d->settings = settings;
    d->clock.start();
}

WmDigestAuthenticator::~WmDigestAuthenticator() = default;

namespace {

// What the request's credentials say before anyone is looked up: Auth_OK when they are
// worth a look (*credentials and *nc filled), else why they are refused.
Wm::AuthResult checkCredentialsForm(const zr_http::Request& request, zr_http::DigestCredentials* credentials,
    quint64* nc)
{
    const QByteArray authorization = zr_http::getHeaderValue(request.headers, "Authorization");
    if (authorization.isEmpty())
        return Wm::Auth_NoCredentials;
    if (!zr_http::digest::parseAuthorization(authorization, credentials))
        return Wm::Auth_NoCredentials;

    bool ncOk = false;
    *nc = credentials->nc.toULongLong(&ncOk, 16);
    const bool md5 = credentials->algorithm.isEmpty() || credentials->algorithm.toUpper() == "MD5";
    if (credentials->userName.isEmpty() || credentials->nonce.isEmpty() || credentials->response.isEmpty()
        || credentials->cnonce.isEmpty() || credentials->qop != "auth" || !ncOk || *nc == 0 || !md5)
    {
        return Wm::Auth_Malformed;
    }
    if (QString::fromUtf8(credentials->realm) != WmAppInfo::realm())
        return Wm::Auth_WrongRealm;
    if (!sameTarget(request, credentials->uri))
        return Wm::Auth_WrongUri;
    return Wm::Auth_OK;
}

} // namespace

bool WmDigestAuthenticator::refusesWithoutLookup(const zr_http::Request& request) const
{
    zr_http::DigestCredentials credentials;
    quint64 nc = 0;
    return checkCredentialsForm(request, &credentials, &nc) != Wm::Auth_OK;
}

Wm::AuthResult WmDigestAuthenticator::authenticate(const zr_http::Request& request, WmAuthUserInfo* user,
    QByteArray* authenticationInfo, QByteArray* requestSecret)
{
    zr_http::DigestCredentials credentials;
    quint64 nc = 0;
    if (const Wm::AuthResult form = checkCredentialsForm(request, &credentials, &nc); form != Wm::Auth_OK)
        return form;
    // Spent by every attempt, a refused one too: a request refused for a wrong password
    // must not pass once the password changes to it.
    const bool freshCount = d->useNonce(credentials.nonce, nc);

    WmAuthUserInfo found;
    const bool known = d->provider && d->provider->findUser(QString::fromUtf8(credentials.userName), &found);
    // An unknown user costs the same work as a wrong password.
    const QByteArray storedDigest = known ? found.digest.toLower() : randomHex(16);
    const QByteArray expected = zr_http::digest::response(storedDigest, credentials.nonce, credentials.nc,
        credentials.cnonce, credentials.qop, request.method, credentials.uri);
    if (!zr_http::digest::constantTimeEquals(expected, credentials.response.toLower()) || !known)
        return Wm::Auth_WrongCredentials;
    if (!freshCount)
        return Wm::Auth_StaleNonce;
    if (!found.isEnabled)
        return Wm::Auth_Forbidden;
    if (found.userName.isEmpty())
        found.userName = QString::fromUtf8(credentials.userName);
    if (authenticationInfo)
    {
        zr_http::DigestAuthenticationInfo proof;
        proof.rspauth = zr_http::digest::responseAuth(storedDigest, credentials.nonce, credentials.nc,
            credentials.cnonce, credentials.qop, credentials.uri);
        proof.qop = credentials.qop;
        proof.nc = credentials.nc;
        proof.cnonce = credentials.cnonce;
        *authenticationInfo = zr_http::digest::buildAuthenticationInfo(proof);
    }
    if (requestSecret)
    {
        *requestSecret = zr_http::digest::requestSecret(storedDigest, credentials.nonce, credentials.nc,
            credentials.cnonce, credentials.uri);
    }
    *user = found;
    return Wm::Auth_OK;
}

void WmDigestAuthenticator::addChallenge(Wm::AuthResult result, zr_http::HttpHeaders* headers,
    const WmUuid& issuer)
{
    zr_http::DigestChallenge challenge;
    challenge.realm = WmAppInfo::realm().toUtf8();
    challenge.nonce = d->newNonce(issuer);
    challenge.qop = "auth";
    challenge.algorithm = "MD5";
    challenge.stale = result == Wm::Auth_StaleNonce;
    zr_http::insertOrReplaceHeader(headers, "WWW-Authenticate", zr_http::digest::buildChallenge(challenge));
    zr_http::insertOrReplaceHeader(headers, Wm::AUTH_RESULT_HEADER_NAME, Wm::toString(result).toLatin1());
}

bool WmDigestAuthenticator::issuedBy(const QByteArray& nonce, const WmUuid& server)
{
    if (nonce.size() != kNonceRandomHex + kNonceTagHex)
        return false;
    return zr_http::digest::constantTimeEquals(nonce.mid(kNonceRandomHex).toLower(),
        nonceTag(nonce.left(kNonceRandomHex), server));
}
