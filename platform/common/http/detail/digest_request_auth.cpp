/*
 * Computes the Digest Authorization value for a request and later judges whether the answer came
 * from a holder of the same HA1. authorize() stores what the answer must match, and proofOf()
 * compares a response header with it. Both calls must therefore concern the same request, since
 * another authorize() or a clear() drops the stored values.
 */
#include "digest_request_auth.h"

#include "../answer_proof.h"
#include "../http_types.h"
#include "../request_proof.h"

#include <QtCore/QRandomGenerator>

namespace zr_http {
namespace {

// The cnonce: unpredictable, so that no recorded answer fits a later request.
QByteArray randomHex()
{
    // Four 32-bit words fill all 16 bytes, giving 32 hex digits.
    QByteArray data(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(data.data()), 4);
    return data.toHex();
}

} // namespace

QByteArray DigestRequestAuth::authorize(const DigestChallenge& challenge, quint32 count, const QByteArray& user,
    const QByteArray& ha1, const QByteArray& method, const QByteArray& target)
{
    // Cleared before the early return, so that a request sent without credentials is never judged
    // by an earlier one's values.
    clear();
    if (challenge.nonce.isEmpty())
        return QByteArray();
    DigestCredentials credentials;
    credentials.userName = user;
    credentials.realm = challenge.realm;
    credentials.nonce = challenge.nonce;
    credentials.uri = target;
    credentials.opaque = challenge.opaque;
    credentials.algorithm = challenge.algorithm;
    if (digest::offersQopAuth(challenge.qop))
    {
        credentials.qop = "auth";
        // Eight hex digits, zero-padded: a count of 10 becomes "0000000a".
        credentials.nc = QByteArray::number(count, 16).rightJustified(8, '0');
        // Marked: this login's requests carry their proof (request_proof.h).
        credentials.cnonce = request_proof::kCnoncePrefix + randomHex();
        credentials.response = digest::response(ha1, credentials.nonce, credentials.nc, credentials.cnonce,
            credentials.qop, method, target);
        m_expectedRspauth = digest::responseAuth(ha1, credentials.nonce, credentials.nc, credentials.cnonce,
            credentials.qop, target);
        m_sentNc = credentials.nc;
        m_sentCnonce = credentials.cnonce;
        m_requestSecret = digest::requestSecret(ha1, credentials.nonce, credentials.nc, credentials.cnonce, target);
    }
    else
    {
        // Nothing is stored for the answer here, so proofOf() reports none.
        credentials.response = digest::responseWithoutQop(ha1, credentials.nonce, method, target);
    }
    return digest::buildAuthorization(credentials);
}

ServerProof DigestRequestAuth::proofOf(const Response& header) const
{
    if (m_expectedRspauth.isEmpty())
        return ServerProof::none;
    const QByteArray value = getHeaderValue(header.headers, "Authentication-Info");
    if (value.isEmpty())
        return ServerProof::missing;
    DigestAuthenticationInfo info;
    // The echoed nc and cnonce tie the answer to this request; one recorded from another exchange
    // fails here.
    if (!digest::parseAuthenticationInfo(value, &info) || info.qop.toLower() != "auth" || info.nc != m_sentNc
        || info.cnonce != m_sentCnonce)
    {
        return ServerProof::wrong;
    }
    if (!digest::constantTimeEquals(info.rspauth.toLower(), m_expectedRspauth))
        return ServerProof::wrong;
    // The rspauth already fits; this decides only whether status and headers are bound too.
    return answer_proof::verify(m_requestSecret, header.statusCode, header.headers)
        ? ServerProof::valid : ServerProof::unbound;
}

void DigestRequestAuth::clear()
{
    m_expectedRspauth.clear();
    m_sentNc.clear();
    m_sentCnonce.clear();
    m_requestSecret.clear();
}

// Takes the first usable challenge in iteration order and leaves the output untouched when it
// returns false.
bool DigestRequestAuth::findChallenge(const Response& response, DigestChallenge* challenge)
{
    const auto range = response.headers.equal_range("WWW-Authenticate");
    for (auto it = range.first; it != range.second; ++it)
    {
        DigestChallenge candidate;
        if (!digest::parseChallenge(it->second, &candidate))
            continue;
        // A missing algorithm counts as MD5; "SHA-256" or "MD5-sess" is passed over for a later
        // header.
        if (!candidate.algorithm.isEmpty() && candidate.algorithm.toUpper() != "MD5")
            continue;
        *challenge = candidate;
        return true;
    }
    return false;
}

} // namespace zr_http
