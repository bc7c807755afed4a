#include "rest_reference.h"

#include "rest/rest_access_rights.h"
#include "rest/rest_examples.h"
#include "rest/rest_handler_registration.h"
#include "rest/rest_input_check.h"
#include "rest/rest_reference_records.h"
#include "rest/update_http_handler.h"

#include "common/encoding/wm_json.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <type_traits>

namespace ec2 {
namespace {

// The record type's name as declared, made readable: "std::vector<ApiCameraData>" and
// "ApiCameraDataList" are a list of ApiCameraData.
QString typeText(QString declared)
{
    declared = declared.simplified().remove(QLatin1String("ec2::"));
    if (declared == QLatin1String("std::nullptr_t"))
        return QStringLiteral("nothing");
    if (declared == QLatin1String("qint64"))
        return QStringLiteral("a 64-bit integer (in JSON a string of digits)");
    static const QRegularExpression vector(QStringLiteral("^std::vector<\\s*(\\w+)\\s*>$"));
    if (const auto match = vector.match(declared); match.hasMatch())
        return QStringLiteral("list of `%1`").arg(match.captured(1));
    if (declared.endsWith(QLatin1String("DataList")) || declared.endsWith(QLatin1String("PathList")))
        return QStringLiteral("list of `%1`").arg(declared.chopped(4));
    return QStringLiteral("`%1`").arg(declared);
}

// What the `id` item of a read selects.
QString idMeaning(ApiCommand::Value command)
{
    switch (command)
    {
        case ApiCommand::getResourceParams:
            return QStringLiteral("a resource's id: the parameters of that resource");
        case ApiCommand::getStatusList:
            return QStringLiteral("a resource's id: the status of that resource");
        case ApiCommand::getStreamHubs:
        case ApiCommand::getStreamHubsEx:
            return QStringLiteral("a server's id: that server");
        case ApiCommand::getServerUserAttributes:
            return QStringLiteral("a server's id: the attributes of that server");
        case ApiCommand::getCameras:
        case ApiCommand::getCamerasEx:
        case ApiCommand::getCameraUserAttributes:
            return QStringLiteral("a **server's** id, not a camera's: the cameras whose `parentId` it is");
        case ApiCommand::getStorages:
            return QStringLiteral("a **server's** id: the storages whose `parentId` it is");
        default:
            return QStringLiteral("the id of one record");
    }
}

template<class In>
QString queryInput(ApiCommand::Value command)
{
    if constexpr (std::is_same_v<In, std::nullptr_t>)
        return QStringLiteral("no query items (any other item, `id` included, is ignored)");
    else if constexpr (std::is_same_v<In, WmUuid>)
        return QStringLiteral("`id` (optional), `{xxxxxxxx-...}`: %1; without it, or with a text that is not an "
            "id, every record").arg(idMeaning(command));
    else if constexpr (std::is_same_v<In, ApiStoredFilePath>)
        return QStringLiteral("`folder`: a path text");
    else
        return QStringLiteral("`login`, `digest` (base64) and the client's description in `info_id`, `info_skin`, "
            "`info_systemInfo`, `info_systemRuntime`, `info_fullVersion`, `info_cpuArchitecture`, "
            "`info_cpuModelName`, `info_phisicalMemory`, `info_openGLVersion`, `info_openGLVendor`, "
            "`info_openGLRenderer`; all optional, a client with `info_id` is recorded as a change of the user "
            "who logged in, within the bounds of its own `saveClientInfo`");
}

// The row's example as the test reads it back: the request, the body, the status.
QString exampleLine(ApiCommand::Value command)
{
    const RestExample example = restExample(command);
    QString line = QStringLiteral("- Example: `%1 /%2`").arg(QLatin1String(example.method), example.pathAndQuery);
    if (!example.body.isEmpty())
        line += QStringLiteral(" `%1`").arg(QString::fromUtf8(example.body));
    return line + QStringLiteral(" → %1\n").arg(example.status);
}

// What the row's record must hold beyond decoding, from the check the handler runs on it.
template<class T>
QString badInputRule(ApiCommand::Value command)
{
    if constexpr (wmIsSequence<T>)
        return badInputReason(command, typename T::value_type{});
    else
        return badInputReason(command, T{});
}

QString whoMayCall(ApiCommand::Value command)
{
    if (isAdministratorCommand(command))
        return QStringLiteral("administrators only (others get 403)");
    return QStringLiteral("any user");
}

// What a user who is not an administrator meets beyond the command itself.
template<class T>
QString updateLimits(ApiCommand::Value command)
{
    if constexpr (std::is_same_v<T, ApiUserData>)
        return QStringLiteral("; a user who is not an administrator saves only its own record, without "
            "changing its permissions or becoming an administrator");
    if constexpr (std::is_same_v<T, ApiIdData> || std::is_same_v<T, ApiIdDataList>)
    {
        if (isAdministratorCommand(command))
            return QString();
        if (command == ApiCommand::removeUser)
            return QStringLiteral("; a user who is not an administrator removes only itself");
        return QStringLiteral("; a user who is not an administrator may name neither another user nor a server");
    }
    if constexpr (CarriesSettings<T>::value)
        return QStringLiteral("; a user who is not an administrator may not change the administrators' "
            "parameters (the system settings) nor a server's");
    if constexpr (std::is_same_v<T, ApiResourceStatusData>)
        return QStringLiteral("; a user who is not an administrator may not set a server's status");
    if constexpr (std::is_same_v<T, ApiSystemNameData>)
        return QStringLiteral("; `systemName` has 1 to 255 characters, no control character, and neither "
            "begins nor ends with a space (else 400 with the reason); this server and every server connected to it take the name at once for new "
            "connections and keep it over restarts (the README tells which name a start takes); the two "
            "times are not used");
    return QString();
}

template<class Out>
QString readLimits(ApiCommand::Value command)
{
    QString limits;
    if constexpr (CarriesCredentials<Out>::value)
        limits += QStringLiteral("; password hashes, digests and auth keys are blank for users who are not "
            "administrators");
    if constexpr (CarriesSettings<Out>::value)
        limits += QStringLiteral("; the administrators' parameters are left out for users who are not "
            "administrators");
    if (command == ApiCommand::dumpDatabaseToFile)
        limits += QStringLiteral("; the answer is the size of the written file in bytes; `folder` is a plain file "
            "name, written in the backup directory (`backupDirectory`, default `DIR/backups`) and never over an "
            "existing file (a name in use: 400 with the reason)");
    return limits;
}

QString section(const QString& method, ApiCommand::Value command, const QString& input, const QString& output,
    const QString& who, const QString& more)
{
    return QStringLiteral("### `%1 /ec2/%2`\n\n- Input: %3\n- Output: %4\n- Who: %5\n%6%7\n")
        .arg(method, ApiCommand::toString(command), input, output, who, more, exampleLine(command));
}

// Records are added to the catalogue; anything else is described where it is named.
template<class T>
void addRecords(RestRecordCatalogue* records)
{
    if constexpr (wmIsSequence<T>)
        addRecords<typename WmListTraits<T>::Element>(records);
    else if constexpr (reference::HasFields<T>::value)
        records->add<T>();
}

template<class In, class Out>
QString querySection(ApiCommand::Value command, const char* outName, RestRecordCatalogue* records)
{
    addRecords<Out>(records);
    QString statuses = QStringLiteral("- Statuses: 200; 400 (a POST, empty body; a `format` outside the four, "
        "with the reason)");
    if (isAdministratorCommand(command))
        statuses += QStringLiteral("; 403 (not an administrator, with the reason)");
    statuses += QStringLiteral("; 405 (PUT, DELETE or another method, with the reason); 500 (the read failed, "
        "empty body)");
    // The answers written as they are read share one bound in the process (ecMaxAnswerBytesInMemory).
    if constexpr (detail::kAnswersEncoded<In, Out>)
    {
        statuses += QStringLiteral("; 503 (the server holds as many large answers at once as it may, "
            "with the reason)");
    }
    statuses += QLatin1Char('\n');
    return section(QStringLiteral("GET"), command, queryInput<In>(command), typeText(QLatin1String(outName)),
        whoMayCall(command) + readLimits<Out>(command), statuses);
}

template<ApiCommand::Value command>
QString updateSection(const char* typeName, RestRecordCatalogue* records)
{
    using T = typename CommandParamsType<command>::type;
    addRecords<T>(records);
    QString refused = QStringLiteral("- Refused with error 2 (status 200, nothing changed): a body that does not "
        "decode as the record (a member of the wrong type, bytes that are not base64)");
    if (const QString rule = badInputRule<T>(command); !rule.isEmpty())
        refused += QStringLiteral("; a record where ") + rule;
    QString statuses = QStringLiteral("- Statuses: 200 (done: empty body; or refused: error 2); 400 (a GET, empty "
        "body; a UBJSON body that does not decode, or a transaction of another command");
    if constexpr (std::is_same_v<T, ApiUserData>)
        statuses += QStringLiteral("; a new user without a `digest`, who could never log in");
    statuses += QStringLiteral(": with the reason)");
    if (isAdministratorCommand(command) || !updateLimits<T>(command).isEmpty())
        statuses += QStringLiteral("; 403 (see Who, with the reason)");
    statuses += QStringLiteral("; 405 (PUT, DELETE or another method, with the reason)");
    if (ApiCommand::isPersistent(command))
    {
        statuses += std::is_same_v<T, ApiUserData>
            ? QStringLiteral("; 409 (another user has that name, compared after NFKC without blanks at either end "
                "and whatever the case of its letters, or the id is another kind of object's: with the reason)")
            : QStringLiteral("; 409 (the id, or the type's id, is another kind of object's: with the reason)");
    }
    statuses += QStringLiteral("; 413 (larger than a change between servers may be, or over a bound on stored "
        "data, with the reason); 415 (a "
        "body that is neither `application/json` nor `application/ubjson`, with the reason); 500 (a read-only "
        "database, a failed change: with the reason)");
    if (ApiCommand::isPersistent(command))
    {
        statuses += QStringLiteral("; 503 (the server restarts to replace its database, after a restore or to "
            "take a restored system's data: nothing changed, with the reason)");
    }
    statuses += QLatin1Char('\n');
    return section(QStringLiteral("POST"), command, typeText(QLatin1String(typeName)), QStringLiteral("empty body"),
        whoMayCall(command) + updateLimits<T>(command), refused + QStringLiteral("\n") + statuses);
}

// The set-up requests in the form of the examples.
QString setupText()
{
    QString text;
    for (const RestExample& request: restSetupRequests())
    {
        text += QStringLiteral("- Set-up: `%1 /%2` `%3` → %4\n").arg(QLatin1String(request.method),
            request.pathAndQuery, QString::fromUtf8(request.body)).arg(request.status);
    }
    return text;
}

// The declared params type of every command, as written in the command-params table.
const char* paramsTypeName(ApiCommand::Value command)
{
#define EC2_REFERENCE_TYPE_NAME(name, ...) \
    if (command == ApiCommand::name) \
        return #__VA_ARGS__;
    EC2_COMMAND_PARAMS(EC2_REFERENCE_TYPE_NAME)
#undef EC2_REFERENCE_TYPE_NAME
    return "";
}

const char kIntroduction[] = R"(# REST API reference

Written from the server's handler table by `ec2::restReference()`; do not edit by hand. After a
change of the table, rewrite it with

    TRELLIS_WRITE_REST_REFERENCE=1 build-check/tests/rest_tests --gtest_filter='RestReference*'

(the test fails while this file and the table differ).

## Every path

- HTTP Digest authentication (MD5, `qop=auth`, realm `trellis` unless configured) on every path;
  without valid credentials: 401 with a `WWW-Authenticate` challenge. Every successful (2xx)
  answer to a request that logged in proves the server in turn (mutual authentication, RFC 7616):
  `Authentication-Info: rspauth="...", qop=auth, nc=..., cnonce="..."`, where `rspauth` is
  MD5(HA1:nonce:nc:cnonce:qop:MD5(":" uri)) over the request's own nonce, nc, cnonce and uri and
  the HA1 of the user it logged in as; and what it says: `X-Zr-Answer-Proof`, the lower-case hex
  of HMAC-SHA256 under HMAC-SHA256(S, "answer-proof/1") of "status:" STATUS "\n" followed by
  lowercase(NAME) ":" VALUE "\n" for each of these headers present, in this order (each value of
  one name in the answer's order): `X-guid`, `X-runtime-guid`, `X-system-identity-time`,
  `X-Zr-EC-PROTO-VERSION`, `X-Zr-EC-SYSTEM-NAME`, `X-Zr-Peer-Guid`, `ZR-TIME-SYNC-DATA`,
  `Content-Type`, `Content-Encoding`, `X-Zr-base64-encoding-required`; S is HMAC-SHA256 with the
  HA1 (lower-case hex) as key of "request-secret/1\n" nonce "\n" nc "\n" cnonce "\n" uri. A
  refusal carries neither. A client that checks them (`curl` does not) knows that what answered
  holds that user's credentials, and said what the answer says.
- A request may prove what it says in turn: `X-Zr-Request-Proof`, the lower-case hex of
  HMAC-SHA256 under HMAC-SHA256(S, "request-proof/1") of "method:" METHOD "\n" "target:"
  TARGET "\n" (the request target exactly as sent), then lowercase(NAME) ":" VALUE "\n" for each
  of these headers present, in this order (each value of one name in the request's order):
  `X-Zr-EC-SYSTEM-NAME`, `X-Zr-Connection-Guid`, `X-Zr-Connection-Direction`,
  `X-Zr-base64-encoding-required`, `Accept-Encoding`, `Content-Type`, `X-Zr-Peer-Guid`,
  `ZR-TIME-SYNC-DATA`, `ZR-TIME-SYNC-ECHO`, then "body:" and the lower-case hex SHA-256 of the
  body "\n". A request whose proof does not fit, or whose login's cnonce begins with `rp1-`
  (the mark of a client that sends the proof) and that carries none, is answered 403 with
  `X-Zr-Refusal-Reason: requestUnproved`. A request without a proof and without the mark is
  served as before.
- Reads are GETs. Beside their own items they take `format` (`json`, the default, `ubjson`, `csv`
  or `xml`; also `0`, `1`, `3`, `4`) and `extraFormatting`, which indents JSON and changes no
  other format. The answer's content type is the format's: `application/json`,
  `application/ubjson`, `text/csv`, `application/xml`.
- Changes are POSTs. The body is the record alone in JSON (`Content-Type: application/json`),
  or the whole transaction in UBJSON (`application/ubjson`) whose command must be the path's.
  JSON members are the record's field names (every record's fields and their JSON forms are
  under Records at the end); ids are `{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}`, 64-bit integers
  strings of digits, byte arrays (such as a user's `hash` and `digest`, a rule's
  `eventCondition` and `actionParams`) base64. Fields left out keep their defaults.
- Statuses:
  - 200: done. A change whose JSON body does not decode (a member of the wrong type, a byte
    field that is not base64) is also answered 200, with
    `{"error": 2, "errorString": "Can't deserialize input Json data to destination object."}`,
    and nothing is changed: check the body of every 200 to a POST. So is a record that decodes but
    names no object (the null id where its id is the object changed or removed, a bookmark tag
    without a name: each row says what it refuses), with error 2 and the reason.
  - 400: a GET at a change's path or a POST at a read's path (empty body); a UBJSON body that
    does not decode, a UBJSON transaction of another command, a new user without a `digest`, a
    restore whose `data` is no database this server can take, a `folder` that is not a plain
    file name, or a `format` other than those above (with the reason, see below).
  - 403: the user may not do this (with the reason).
  - 404: no such path, for example an unknown command (with the reason).
  - 405: a method other than GET, HEAD and POST, such as PUT or DELETE (with the reason; the
    `Allow` header names the methods).
  - 409: the change contradicts a stored object: a user name another user has (names are
    compared after Unicode normalisation (NFKC), without blanks at either end and whatever
    the case of their letters), an id or a type's id of another kind of object (resources and
    business rules share one space of ids; with the reason).
  - 413: a change larger than a change between servers may be, a list longer than
    `maxUpdateItems` from a user who is not an administrator, or a change over a bound on
    stored data (the README lists them; with the reason).
  - 415: a change's body that is neither `application/json` nor `application/ubjson` (with the
    reason; curl's `-d` sends `application/x-www-form-urlencoded`: add
    `-H 'Content-Type: application/json'`).
  - 500: a read-only database (`ecDbReadOnly`), or another failure of the change (with the
    reason, also in the server's log at warning level) or of the read (empty body; the reason
    is in the server's log).
  - 503: the server restarts to replace its database, or a change could not start within
    `updateStartTimeoutMs` or its user has `maxQueuedUpdatesPerUser` changes waiting (with the
    reason and `Retry-After`; see the README).
- Answers with a reason carry `{"error": <code>, "errorString": "<reason>"}` in
  `application/json`; the codes: 1 failure, 2 bad input or I/O, 4 not supported, 5 not allowed,
  7 read-only database, 9 database failure, 13 too large, 14 the server restarts, 15 busy (the
  change could not start in time, or too many of its user's wait), 16 a conflict with a stored
  object.
- `GET /ec2/activeConnections` (any user): the server's transaction connections, established ones
  first, then every configured peer (`--peer`, `peers=`) that has no connection of its own, then
  every peer whose links lately ended `stalled` or `notReading` and that has none now, then
  every peer whose connections this server refused in the last ten minutes: a list
  of `{"type", "url", "remotePeerId", "state", "reason", "reasonText"}`. `type` is `incoming`
  when the peer opened the connection (or was refused), else `outgoing` (a configured peer is
  `outgoing`); `url` never holds a password, and for an incoming connection or refusal it is
  `http://` and the address the peer connected from; `remotePeerId` is the peer's module id (a
  configured peer's as its last proved answer named it, a refused peer's as it named itself,
  else the null id; always the null id for a user who is not an administrator). `state` is the
  connection's (`ConnectingStage1`,
  `ConnectingStage2`, `Connected`, `ReadyForStreaming` when changes flow, `Error`, `Closed`) or,
  for a configured peer without a connection, `NotConnected`, or `ConnectedByPeer` when the
  peer's own connection to this server carries the link, or `Refused` for a refused peer (until it
  connects), or `Stalled` for a connection to a peer whose links keep ending `stalled` or
  `notReading` (see below), or `Closed` for such a peer without a connection now.
  A peer whose last links ended because nothing of its stream came for the keep-alive time while
  the connection stayed open has `reason` `stalled`, one that did not read what waited for it past
  the 32 MB a connection may hold `notReading`; `reasonText` says it with the figures and how
  many links ended so in a row. It is listed so until a link with it streams for twice the
  keep-alive time (30 s), or, without a link, for ten minutes. A refused peer's `reason` is
  `otherSystem`, `credentials` (it logged in with neither
  a key nor the administrator's credentials this server knows, or as a peer its login may not
  be), `notAllowed` (this server's `allowedPeers` leaves it out), `readOnly`, `restartPending` or
  `refused`, with `reasonText` from this server's side; the refusing server logs each peer and
  reason once at warning level ("Refused the transaction connection of peer ..."), the repeats at
  debug level. When a configured peer's last attempt
  failed, `reason` says why and `reasonText` says it in a sentence (else both are empty):
  `unreachable` (connection refused, timed out), `otherSystem` (the peer has another system
  name), `credentials` (the peer takes neither this server's key nor its administrator's
  login: another administrator password, or a server key that does not match),
  `notAllowed` (the peer's `allowedPeers` leaves this server out), `peerRestartPending` (the
  peer waits for its restart after a restore), `peerReadOnly`, `protocolVersion`, `notAPeer`
  (something else answers there), `refused` (another refusal; `reasonText` has the status),
  `unproved` (something answers at the peer's address but cannot prove it holds the credentials
  this server logged in with, see above: an impostor on the peer's port, or a peer that does not
  prove itself; nothing of its answer is taken), `restartPending` and `readOnly` (this server
  connects to no peer until its restart, or while its database is read-only), `certificate`
  (over https, the peer's TLS certificate did not pass this server's check: signed by no trusted
  authority, issued for another host, not pinned; `reasonText` has the verdict). It takes
  `format` (`json`, `ubjson`, `csv`, `xml`) and `extraFormatting` like every read; another
  `format` answers 400 with error 2 and the reason.
  The server that tries logs a peer's first failure, and a failure for another reason, at
  warning level ("Cannot connect to peer ..."), the repeats at debug level, and the link's
  recovery at info level.
- `GET /ec2/timeSync` (any user; POST alike, body ignored): the server's synchronised time in the
  answer header `ZR-TIME-SYNC-DATA` (`<monotonic ms>_<ms since the epoch>_<priority key>`) and its
  id in `X-Zr-Peer-Guid`. The request must carry `X-Zr-Peer-Guid` (else 400). Only a server
  connected to this one by a transaction connection moves this server's time, by telling back in
  `ZR-TIME-SYNC-ECHO` its time at one of this server's answers of the last minute (each answer
  once), within the README's rules on the servers' time; any other time header is read and
  never taken.
- `GET /ec2/getStatisticsReport` shows the usage-statistics report this server would send;
  `GET /ec2/triggerStatisticsReport` sends one now. Both answer only while the server's database
  is open, and nothing is sent unless the settings name a statistics server (`status`
  `notConfigured`).
- Not served yet (404): every command that is not listed below (`saveLayout`: use `saveLayouts`).

## The examples

Every row has an example: a real request that answers the status written beside it when the
examples run in the order of this file on a new server, as the administrator, after these
set-up requests (a test sends them all, so they stay true). They name objects by fixed ids: the
resource types' ids are those of every database (`getResourceTypes`), the other ids are made
up and created by the set-up or by an earlier example. The example of `restoreDatabase`, the
last row, takes the `data` of a `dumpDatabase` answer in place of
`)" "<data of GET /ec2/dumpDatabase>" R"(`; the server then restarts with the restored data.
A file that `dumpDatabaseToFile` wrote is restored the same way: its bytes, base64, as `data`:

    { printf '{"data":"'; base64 -w0 DIR/backups/NAME; printf '"}'; } >restore.json
    curl --digest -u admin:... -H 'Content-Type: application/json' --data-binary @restore.json \
      http://127.0.0.1:7001/ec2/restoreDatabase

)";

const char kPathsHeading[] = R"(
## Paths, in the order of the handler table (the restore last)

)";

} // namespace

QByteArray restReference()
{
    QString text = QLatin1String(kIntroduction) + setupText() + QLatin1String(kPathsHeading);
    RestRecordCatalogue records;
    // The restore takes a dump's answer and replaces the database: its row comes last.
    QString restore;
    const auto add = [&text, &restore](ApiCommand::Value command, const QString& section)
        {
            (command == ApiCommand::restoreDatabase ? restore : text) += section;
        };
#define EC2_REFERENCE_QUERY(name, In, Out) \
    add(ApiCommand::name, querySection<In, Out>(ApiCommand::name, #Out, &records));
#define EC2_REFERENCE_UPDATE(name) \
    add(ApiCommand::name, updateSection<ApiCommand::name>(paramsTypeName(ApiCommand::name), &records));
#define EC2_REFERENCE_FUNCTOR(name, In, Out, function) \
    add(ApiCommand::name, querySection<In, Out>(ApiCommand::name, #Out, &records));
    EC2_REST_HANDLERS(EC2_REFERENCE_QUERY, EC2_REFERENCE_UPDATE, EC2_REFERENCE_FUNCTOR)
#undef EC2_REFERENCE_QUERY
#undef EC2_REFERENCE_UPDATE
#undef EC2_REFERENCE_FUNCTOR
    text += restore + records.text() + commandNumbersText() + eventAndActionTypesText();
    return text.trimmed().toUtf8() + '\n';
}

} // namespace ec2
