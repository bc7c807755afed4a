/*
 * Computes and checks a keyed hash over an answer's status and selected headers. Both make and
 * verify go through canonicalText, so the two sides hash the same bytes for the same answer. apply
 * is the sending side: it clears old copies, then adds both headers or neither.
 */
#include "answer_proof.h"

#include "detail/hmac.h"
#include "http_digest.h"

#include "common/api/wm_protocol_constants.h"

#include <iterator>

namespace zr_http::answer_proof {
namespace {

const QByteArray kAuthenticationInfo("Authentication-Info");

// Status 200 with only a Content-Type of text/plain gives "status:200", a newline,
// "content-type:text/plain" and a newline. A repeated header adds one line per value.
QByteArray canonicalText(int statusCode, const HttpHeaders& headers)
{
    QByteArray text = "status:" + QByteArray::number(statusCode) + '\n';
    for (const QByteArray& name: boundAnswerHeaders())
    {
        const QByteArray lower = name.toLower();
        const auto range = headers.equal_range(name);
        for (auto it = range.first; it != range.second; ++it)
            text += lower + ':' + it->second + '\n';
    }
    return text;
}

} // namespace

// The order is part of the hashed text, so both ends must use the same list; reordering or
// extending it makes proofs from the other end fail.
const std::vector<QByteArray>& boundAnswerHeaders()
{
    static const std::vector<QByteArray> names = {
        Wm::EC2_GUID_HEADER_NAME,
        Wm::EC2_RUNTIME_GUID_HEADER_NAME,
        Wm::EC2_SYSTEM_IDENTITY_HEADER_NAME,
        Wm::EC2_PROTO_VERSION_HEADER_NAME,
        Wm::EC2_SYSTEM_NAME_HEADER_NAME,
        Wm::PEER_GUID_HEADER_NAME,
        Wm::TIME_SYNC_DATA_HEADER_NAME,
        "Content-Type",
        "Content-Encoding",
        Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME,
    };
    return names;
}

QByteArray make(const QByteArray& requestSecret, int statusCode, const HttpHeaders& headers)
{
    const QByteArray key = digest::deriveKey(requestSecret, "answer-proof/1");
    return detail::hmacSha256(key, canonicalText(statusCode, headers)).toHex();
}

bool verify(const QByteArray& requestSecret, int statusCode, const HttpHeaders& headers)
{
    if (requestSecret.isEmpty())
        return false;
    const auto range = headers.equal_range(Wm::ANSWER_PROOF_HEADER_NAME);
    // Exactly one proof header is accepted; a missing or repeated one fails before anything is
    // computed.
    if (range.first == range.second || std::next(range.first) != range.second)
        return false;
    // make gives lower-case hex, so the received value is lowered to let upper-case digits match
    // too.
    return digest::constantTimeEquals(range.first->second.toLower(), make(requestSecret, statusCode, headers));
}

void apply(const QByteArray& authenticationInfo, const QByteArray& requestSecret, int statusCode,
    HttpHeaders* headers)
{
    // Removed before the status is looked at, so a refusal also loses copies that a handler put
    // in.
    removeHeader(headers, kAuthenticationInfo);
    removeHeader(headers, Wm::ANSWER_PROOF_HEADER_NAME);
    if (!StatusCode::isSuccessCode(statusCode) || authenticationInfo.isEmpty() || requestSecret.isEmpty())
        return;
    insertHeader(headers, kAuthenticationInfo, authenticationInfo);
    insertHeader(headers, Wm::ANSWER_PROOF_HEADER_NAME, make(requestSecret, statusCode, *headers));
}

} // namespace zr_http::answer_proof
