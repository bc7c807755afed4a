/*
 * Reads and writes the values of the three Digest headers and computes the hashes and keys that go
 * with them. On the way in, a value passes from parseParams (which strips the scheme) to
 * parseParamList and readQuoted, which gather name and text pairs; the public parse functions then
 * pick the names they know with param() and ignore the rest. On the way out the build functions
 * join the fields, with quoted() undoing what readQuoted does. Nothing is kept between calls, so
 * the caller carries nonce, nc and cnonce from one step to the next.
 */
#include "http_digest.h"

#include "detail/hmac.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QList>

#include <algorithm>
#include <utility>
#include <vector>

namespace zr_http::digest {
namespace {

const QByteArray kScheme("Digest");

QByteArray md5Hex(const QByteArray& data)
{
    // The hex text, not the 16 raw bytes, is what response() and responseWithoutQop() feed into
    // their outer hash.
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// The auth-params of one header, in their order. A header holds about ten; more than
// kMaxParams fails the parse, which bounds the repeated-name check.
using Params = std::vector<std::pair<QByteArray, QByteArray>>;
constexpr size_t kMaxParams = 32;

// A quoted-string's text from just after its opening quote; *pos ends after the closing
// quote. Without a backslash the text is one slice of the value (every request carries
// several such strings, so no byte-by-byte copy).
bool readQuoted(const QByteArray& value, int* pos, QByteArray* text)
{
    const int size = value.size();
    const char* const data = value.constData();
    int end = *pos;
    while (end < size && data[end] != '"' && data[end] != '\\')
        ++end;
    // The usual case: the scan stopped at the closing quote, so the slice before it is the text.
    // Otherwise it stopped at a backslash or at the end of the value, and the loop below takes
    // over.
    if (end < size && data[end] == '"')
    {
        *text = value.mid(*pos, end - *pos);
        *pos = end + 1;
        return true;
    }
    // Unescaping only shortens the text, so the rest of the value is an upper bound for its size.
    text->reserve(size - *pos);
    text->append(data + *pos, end - *pos);
    int at = end;
    while (at < size)
    {
        const char c = data[at++];
        // A backslash makes the next character literal: a\"b is read as a"b and the string goes
        // on. A backslash that is the very last byte is kept as text, and the loop then ends
        // without a closing quote.
        if (c == '\\' && at < size)
        {
            text->append(data[at++]);
            continue;
        }
        if (c == '"')
        {
            *pos = at;
            return true;
        }
        text->append(c);
    }
    // No closing quote was found. *pos is left where it was, and parseParamList gives up on the
    // whole value.
    return false;
}

bool hasName(const Params& params, const QByteArray& name)
{
    return std::any_of(params.begin(), params.end(), [&](const auto& param) { return param.first == name; });
}

// Parses auth-params from `pos` on: name=token or name="quoted\"string", comma separated.
// Names are lower-cased; a repeated name fails the parse.
bool parseParamList(const QByteArray& value, int pos, Params* params)
{
    const int size = value.size();
    for (;;)
    {
        // Skipping commas and blanks together also skips empty list items, as in "a=1, ,b=2".
        while (pos < size && (isSpace(value[pos]) || value[pos] == ','))
            ++pos;
        // A value with nothing but separators is a successful parse with no params, so a caller
        // that needs a certain field must test for it.
        if (pos >= size)
            return true;
        const int nameStart = pos;
        while (pos < size && value[pos] != '=' && !isSpace(value[pos]) && value[pos] != ',')
            ++pos;
        // Lower-casing here lets hasName and param compare names exactly.
        const QByteArray name = value.mid(nameStart, pos - nameStart).toLower();
        while (pos < size && isSpace(value[pos]))
            ++pos;
        // A name without "=" fails the whole parse: "abc, x=1" stops at the comma after abc.
        if (name.isEmpty() || pos >= size || value[pos] != '=')
            return false;
        ++pos;
        while (pos < size && isSpace(value[pos]))
            ++pos;
        QByteArray text;
        if (pos < size && value[pos] == '"')
        {
            ++pos;
            if (!readQuoted(value, &pos, &text))
                return false;
        }
        else
        {
            // An unquoted value runs to the next comma or blank, so it may hold further "=" signs
            // and may be empty.
            const int start = pos;
            while (pos < size && value[pos] != ',' && !isSpace(value[pos]))
                ++pos;
            text = value.mid(start, pos - start);
        }
        // Tested before the append, so the 32nd param is still taken and the 33rd fails. Refusing
        // "realm=a, Realm=b" leaves no question of which of the two counts.
        if (params->size() >= kMaxParams || hasName(*params, name))
            return false;
        params->emplace_back(name, text);
    }
}

// The auth-params after the "Digest" scheme.
bool parseParams(const QByteArray& value, Params* params)
{
    int pos = 0;
    while (pos < value.size() && isSpace(value[pos]))
        ++pos;
    // The length is tested first so that the comparison stays within the value.
    if (value.size() - pos < kScheme.size()
        || qstrnicmp(value.constData() + pos, kScheme.constData(), uint(kScheme.size())) != 0)
    {
        return false;
    }
    pos += kScheme.size();
    // The scheme must be a whole word: "Digest" alone passes, "Digestive" does not.
    if (pos < value.size() && !isSpace(value[pos]))
        return false;
    return parseParamList(value, pos, params);
}

// Puts a backslash before each quote and backslash, so that readQuoted returns the same text: a"b
// is written as "a\"b".
QByteArray quoted(const QByteArray& text)
{
    QByteArray out = "\"";
    for (const char c: text)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// An absent name gives a null array, which isEmpty() reports just like a param that was sent
// empty.
QByteArray param(const Params& params, const char* name)
{
    const auto it = std::find_if(params.begin(), params.end(), [&](const auto& param) { return param.first == name; });
    return it == params.end() ? QByteArray() : it->second;
}

} // namespace

bool parseChallenge(const QByteArray& value, DigestChallenge* challenge)
{
    Params params;
    if (!parseParams(value, &params))
        return false;
    challenge->realm = param(params, "realm");
    challenge->nonce = param(params, "nonce");
    challenge->opaque = param(params, "opaque");
    challenge->algorithm = param(params, "algorithm");
    challenge->qop = param(params, "qop");
    // Any case of "true" counts; another word, or no stale at all, means false.
    challenge->stale = param(params, "stale").toLower() == "true";
    // A response cannot be computed without a nonce. The other fields are already filled in when
    // this returns false.
    return !challenge->nonce.isEmpty();
}

// Judges only the syntax: a param that was not sent leaves its field empty and the result is still
// true, so the caller has to check the fields it relies on.
bool parseAuthorization(const QByteArray& value, DigestCredentials* credentials)
{
    Params params;
    if (!parseParams(value, &params))
        return false;
    credentials->userName = param(params, "username");
    credentials->realm = param(params, "realm");
    credentials->nonce = param(params, "nonce");
    credentials->uri = param(params, "uri");
    credentials->response = param(params, "response");
    credentials->qop = param(params, "qop");
    credentials->nc = param(params, "nc");
    credentials->cnonce = param(params, "cnonce");
    credentials->opaque = param(params, "opaque");
    credentials->algorithm = param(params, "algorithm");
    return true;
}

bool parseAuthenticationInfo(const QByteArray& value, DigestAuthenticationInfo* info)
{
    Params params;
    if (!parseParamList(value, 0, &params))
        return false;
    info->rspauth = param(params, "rspauth");
    info->qop = param(params, "qop");
    info->nc = param(params, "nc");
    info->cnonce = param(params, "cnonce");
    info->nextnonce = param(params, "nextnonce");
    return !info->rspauth.isEmpty();
}

QByteArray buildChallenge(const DigestChallenge& challenge)
{
    // The qop of a challenge is quoted because it can be a list with commas; in buildAuthorization
    // it is the one chosen token and goes unquoted.
    QByteArray out = kScheme + " realm=" + quoted(challenge.realm) + ", nonce=" + quoted(challenge.nonce);
    if (!challenge.qop.isEmpty())
        out += ", qop=" + quoted(challenge.qop);
    out += ", algorithm=" + (challenge.algorithm.isEmpty() ? QByteArray("MD5") : challenge.algorithm);
    if (!challenge.opaque.isEmpty())
        out += ", opaque=" + quoted(challenge.opaque);
    if (challenge.stale)
        out += ", stale=true";
    return out;
}

QByteArray buildAuthorization(const DigestCredentials& c)
{
    QByteArray out = kScheme + " username=" + quoted(c.userName) + ", realm=" + quoted(c.realm)
        + ", nonce=" + quoted(c.nonce) + ", uri=" + quoted(c.uri) + ", response=" + quoted(c.response);
    if (!c.algorithm.isEmpty())
        out += ", algorithm=" + c.algorithm;
    // nc and cnonce belong to a response made with a qop; responseWithoutQop does not cover them,
    // so they are left out with it.
    if (!c.qop.isEmpty())
        out += ", qop=" + c.qop + ", nc=" + c.nc + ", cnonce=" + quoted(c.cnonce);
    if (!c.opaque.isEmpty())
        out += ", opaque=" + quoted(c.opaque);
    return out;
}

QByteArray buildAuthenticationInfo(const DigestAuthenticationInfo& info)
{
    QByteArray out = "rspauth=" + quoted(info.rspauth);
    if (!info.qop.isEmpty())
        out += ", qop=" + info.qop + ", nc=" + info.nc + ", cnonce=" + quoted(info.cnonce);
    if (!info.nextnonce.isEmpty())
        out += ", nextnonce=" + quoted(info.nextnonce);
    return out;
}

QByteArray ha1(const QByteArray& userName, const QByteArray& realm, const QByteArray& password)
{
    return md5Hex(userName + ':' + realm + ':' + password);
}

QByteArray response(const QByteArray& ha1, const QByteArray& nonce, const QByteArray& nc,
    const QByteArray& cnonce, const QByteArray& qop, const QByteArray& method, const QByteArray& uri)
{
    const QByteArray ha2 = md5Hex(method + ':' + uri);
    return md5Hex(ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ':' + qop + ':' + ha2);
}

QByteArray responseAuth(const QByteArray& ha1, const QByteArray& nonce, const QByteArray& nc,
    const QByteArray& cnonce, const QByteArray& qop, const QByteArray& uri)
{
    return response(ha1, nonce, nc, cnonce, qop, QByteArray(), uri);
}

QByteArray responseWithoutQop(const QByteArray& ha1, const QByteArray& nonce, const QByteArray& method,
    const QByteArray& uri)
{
    return md5Hex(ha1 + ':' + nonce + ':' + md5Hex(method + ':' + uri));
}

QByteArray requestSecret(const QByteArray& ha1, const QByteArray& nonce, const QByteArray& nc,
    const QByteArray& cnonce, const QByteArray& uri)
{
    // The hex of ha1 is lower-cased so that either spelling of the same hash gives the same
    // secret; response() hashes it as given. The leading label and the line feeds are part of the
    // input, so both sides must build them byte for byte alike.
    return detail::hmacSha256(ha1.toLower(), "request-secret/1\n" + nonce + '\n' + nc + '\n' + cnonce + '\n' + uri);
}

QByteArray deriveKey(const QByteArray& secret, const QByteArray& label)
{
    return detail::hmacSha256(secret, label);
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Collects the differing bits of every byte pair instead of returning at the first difference:
    // 'a' against 'b' leaves 3 here, whatever follows. Two empty arrays compare equal.
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

bool offersQopAuth(const QByteArray& qopList)
{
    for (const QByteArray& item: qopList.split(','))
    {
        // Compares whole items, so "auth-int" alone does not count, while "auth-int, AUTH" does.
        if (item.trimmed().toLower() == "auth")
            return true;
    }
    return false;
}

} // namespace zr_http::digest
