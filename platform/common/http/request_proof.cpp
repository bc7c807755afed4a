/*
 * Computes and checks a keyed hash that ties a request's method, target, selected headers and body
 * to the secret of its login. make() derives a key from the secret and signs the canonical text;
 * check() calls make() again on the received request and compares the results. Both ends must
 * therefore build the same text to the byte.
 */
#include "request_proof.h"

#include "detail/hmac.h"
#include "http_digest.h"

#include "common/api/wm_protocol_constants.h"

#include <iterator>

namespace zr_http::request_proof {
namespace {

QByteArray canonicalText(const QByteArray& method, const QByteArray& target, const HttpHeaders& headers,
    const QByteArray& body)
{
    QByteArray text = "method:" + method + "\ntarget:" + target + '\n';
    for (const QByteArray& name: boundRequestHeaders())
    {
        const QByteArray lower = name.toLower();
        const auto range = headers.equal_range(name);
        for (auto it = range.first; it != range.second; ++it)
        {
            // What cannot go on a header line is not sent (serializeHeaders), so not bound.
            if (isValidHeader(it->first, it->second))
                text += lower + ':' + it->second + '\n';
        }
    }
    // The body enters as a fixed-length hash, so no line feed in it can imitate another line of
    // the text.
    text += "body:" + detail::sha256(body).toHex() + '\n';
    return text;
}

// Whether the request's login is one of a client that sends the proof.
bool promisesProof(const Request& request)
{
    DigestCredentials credentials;
    // The cnonce is an input of the digest response made with a qop, so its prefix cannot be
    // altered without spoiling that response.
    return digest::parseAuthorization(getHeaderValue(request.headers, "Authorization"), &credentials)
        && credentials.cnonce.startsWith(kCnoncePrefix);
}

} // namespace

const QByteArray kCnoncePrefix("rp1-");
const QByteArray kRefusalReason("requestUnproved");

const std::vector<QByteArray>& boundRequestHeaders()
{
    // The order is the order of the lines in the canonical text: adding, removing or moving a name
    // changes the proofs on both ends.
    static const std::vector<QByteArray> names = {
        Wm::EC2_SYSTEM_NAME_HEADER_NAME,
        Wm::EC2_CONNECTION_GUID_HEADER_NAME,
        Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME,
        Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME,
        "Accept-Encoding",
        "Content-Type",
        Wm::PEER_GUID_HEADER_NAME,
        Wm::TIME_SYNC_DATA_HEADER_NAME,
        Wm::TIME_SYNC_ECHO_HEADER_NAME,
    };
    return names;
}

QByteArray make(const QByteArray& requestSecret, const QByteArray& method, const QByteArray& target,
    const HttpHeaders& headers, const QByteArray& body)
{
    const QByteArray key = digest::deriveKey(requestSecret, "request-proof/1");
    return detail::hmacSha256(key, canonicalText(method, target, headers, body)).toHex();
}

RequestProof check(const QByteArray& requestSecret, const Request& request)
{
    if (requestSecret.isEmpty())
        return RequestProof::none;
    const auto range = request.headers.equal_range(Wm::REQUEST_PROOF_HEADER_NAME);
    // A missing proof counts as wrong when the cnonce announced one, and as merely missing
    // otherwise.
    if (range.first == range.second)
        return promisesProof(request) ? RequestProof::wrong : RequestProof::missing;
    // With two proof headers it would be unclear which one counts, so neither is tried.
    if (std::next(range.first) != range.second)
        return RequestProof::wrong;
    // Uses the target as received, because text rebuilt from the parsed url could differ in its
    // encoding.
    const QByteArray expected = make(requestSecret, request.method, request.requestTarget, request.headers,
        request.body);
    // make() returns lower-case hex, so the received value is lower-cased to match.
    return digest::constantTimeEquals(range.first->second.toLower(), expected)
        ? RequestProof::valid : RequestProof::wrong;
}

} // namespace zr_http::request_proof
