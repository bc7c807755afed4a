/*
 * Holds the part of the update handlers that does not depend on the record type: it reads the
 * command and body type from a request, and words each refusal as a status, an error code and a
 * sentence. The template's executePost uses it in order: path command, body type, the verdict of
 * the checks through refusalOf, then, once the update has been answered, the busy, size, conflict
 * or failure answers. Helpers returning RestRefusal leave the response body to the caller's
 * answer(); refuseBadInput and serverFault fill it themselves and return the status. The helpers
 * are static and keep nothing between requests.
 */
#include "update_http_handler.h"

#include "transport/transaction_transport.h"

#include "common/http/http_types.h"
#include "common/http/wm_rest_processor_pool.h"
#include "common/http/wm_rest_result.h"
#include "common/identity/wm_common_module.h"
#include "common/log/wm_url_helper.h"
#include "common/resource/wm_user_resource.h"
#include "common/encoding/wm_serialization_format.h"

#include <QtCore/QStringList>

namespace ec2 {

int AbstractUpdateHttpHandler::executeGet(const QString& path, const WmRequestParamList&, QByteArray&, QByteArray&,
    WmRestConnectionProcessor*)
{
    return logEmptyAnswer(kName, "GET", path, zr_http::StatusCode::badRequest,
        QStringLiteral("an update takes a POST"));
}

ApiCommand::Value AbstractUpdateHttpHandler::commandFromPath(const QString& path)
{
    // split() keeps empty elements: "ec2/setResourceParams/" gives "ec2", "setResourceParams" and
    // "", and the loop drops the last. An empty path or "/" ends with no elements, hence
    // NotDefined.
    QStringList elements = path.split(QLatin1Char('/'));
    // The isEmpty() test must come first, since last() may not be called on an empty list.
    while (!elements.isEmpty() && elements.last().isEmpty())
        elements.removeLast();
    return elements.isEmpty() ? ApiCommand::NotDefined : ApiCommand::fromString(elements.last());
}

bool AbstractUpdateHttpHandler::isJsonBody(const QByteArray& contentType)
{
    return Wm::serializationFormatFromHttpContentType(contentType) == Wm::SerializationFormat::json;
}

// Call it after isJsonBody() has said no: a JSON type would be refused with 415 here too. *reason
// is written only on refusal, so it must not be null.
int AbstractUpdateHttpHandler::statusOfOtherBody(const QByteArray& contentType, QString* reason)
{
    if (Wm::serializationFormatFromHttpContentType(contentType) == Wm::SerializationFormat::ubjson)
        return 0;
    // The type as sent, cut short and printable: it is the client's text, not the body.
    QString type = WmUrlHelper::toPrintable(contentType, 80);
    if (type.isEmpty())
        type = QStringLiteral("none");
    *reason = QStringLiteral("a change's body is application/json (the record) or application/ubjson (the "
        "transaction), not %1").arg(type);
    return zr_http::StatusCode::unsupportedMediaType;
}

QByteArray AbstractUpdateHttpHandler::jsonContentType()
{
    return Wm::serializationFormatToHttpContentType(Wm::SerializationFormat::json);
}

// executePost tells by a non-empty result that the body is already written and returns it as it
// stands, so this must not come back empty.
QByteArray AbstractUpdateHttpHandler::jsonDecodeFailure()
{
    WmJsonRestResult answer;
    // The number of ioError itself goes into the answer, so renumbering the enum would change what
    // clients read.
    answer.setError(int(ErrorCode::ioError), QStringLiteral("Can't deserialize input Json data to destination object."));
    return QJson::serialized(answer);
}

int AbstractUpdateHttpHandler::refuseBadInput(const QString& path, ApiCommand::Value command, const QString& reason,
    QByteArray* result, QByteArray* contentType)
{
    const QString text = QStringLiteral("%1: %2").arg(ApiCommand::toString(command), reason);
    // The refusal travels as status 200, so the caller learns of it from the error in the body.
    refusal(zr_http::StatusCode::ok, ErrorCode::ioError, text).answer(result, contentType);
    return logEmptyAnswer(kName, "POST", path, zr_http::StatusCode::ok, text);
}

// The pointer only selects the overload by record type and is not read. A list of ids under
// another command gives false, which executePost answers with 500 before anything is queued.
bool AbstractUpdateHttpHandler::isSplitCommand(const std::vector<ApiIdData>*, ApiCommand::Value command)
{
    return command == ApiCommand::removeStorages || command == ApiCommand::removeResources;
}

bool AbstractUpdateHttpHandler::isSplitCommand(const std::vector<ApiResourceParamWithRefData>*,
    ApiCommand::Value command)
{
    return command == ApiCommand::setResourceParams || command == ApiCommand::removeResourceParams;
}

WmUuid AbstractUpdateHttpHandler::localPeerId()
{
    return WmCommonModule::instance()->moduleGUID();
}

RestRefusal AbstractUpdateHttpHandler::refusalOf(const ChangeCheck& check, const WmAuthSession& session,
    ApiCommand::Value command, const WmUpdateBatcher::Limits& limits)
{
    using Outcome = ChangeCheck::Outcome;
    // A new outcome needs its own case: without one it would reach the empty refusal at the end,
    // which executePost takes as permission to go on.
    switch (check.outcome)
    {
        // badInput comes back empty just like allowed, so the caller must handle it before calling
        // this, as executePost does; otherwise the change would run.
        case Outcome::allowed:
        case Outcome::badInput:
            return {};
        case Outcome::badRecord:
            return refusal(zr_http::StatusCode::badRequest, ErrorCode::ioError, check.reason);
        case Outcome::refused:
            return refuse(session, command);
        case Outcome::unreadable:
            return unreadableRecords();
        case Outcome::tooManyItems:
            return tooManyItems(command, check.items, limits.maxItemsPerUpdate);
        case Outcome::overBound:
            return overBound(command, check.reason);
    }
    return {};
}

// executePost also calls this before decoding the body, so a user without the right to the command
// costs no parsing.
RestRefusal AbstractUpdateHttpHandler::refuse(const WmAuthSession& session, ApiCommand::Value command)
{
    logRefusal(kName, session, command);
    return refusal(zr_http::StatusCode::forbidden, ErrorCode::unauthorized, refusalReason(session, command));
}

RestRefusal AbstractUpdateHttpHandler::unreadableRecords()
{
    return refusal(zr_http::StatusCode::internalServerError, ErrorCode::dbError,
        QStringLiteral("the stored users and servers cannot be read to check this change"));
}

RestRefusal AbstractUpdateHttpHandler::tooLarge(ApiCommand::Value command, const WmChangeAuthor* author)
{
    // The author's refusal text is empty when executePost creates it. Text found here means the
    // change was stopped where it was applied, and that text explains more than the general size
    // limit.
    if (author && !author->refusal.isEmpty())
        return overBound(command, author->refusal);
    return refusal(zr_http::StatusCode::payloadTooLarge, ErrorCode::tooLarge,
        QStringLiteral("this %1 is larger than the %2 bytes a change between servers may take")
            .arg(ApiCommand::toString(command)).arg(WmTransactionTransport::maxChangeBytes()));
}

// Serves both sides of the update: refusalOf before it is queued, and tooLarge after it was
// answered.
RestRefusal AbstractUpdateHttpHandler::overBound(ApiCommand::Value command, const QString& reason)
{
    return refusal(zr_http::StatusCode::payloadTooLarge, ErrorCode::tooLarge,
        QStringLiteral("%1 refused, nothing was changed: %2").arg(ApiCommand::toString(command), reason));
}

RestRefusal AbstractUpdateHttpHandler::restarting()
{
    return refusal(zr_http::StatusCode::serviceUnavailable, ErrorCode::unavailable,
        QStringLiteral("the server restarts to replace its database (a restore, or the restored data of its "
            "system); nothing was changed: send the change again once it serves"));
}

RestRefusal AbstractUpdateHttpHandler::tooManyItems(ApiCommand::Value command, int items, int bound)
{
    return refusal(zr_http::StatusCode::payloadTooLarge, ErrorCode::tooLarge,
        QStringLiteral("this %1 carries %2 items; a user who is not an administrator may change at most %3 in "
            "one update: send them in parts").arg(ApiCommand::toString(command)).arg(items).arg(bound));
}

// One error code covers two causes, told apart by time: with a start bound of 10000 ms, `busy`
// after 3 ms means the user's queue was full, while `busy` at 10000 ms or later counts as timed
// out.
RestRefusal AbstractUpdateHttpHandler::busy(ApiCommand::Value command, bool timedOut,
    const WmUpdateBatcher::Limits& limits, WmRestConnectionProcessor* owner)
{
    // Long enough for the changes ahead to go, short beside the start bound.
    constexpr int kRetryAfterSeconds = 5;
    // The header goes straight to the connection's response; without an owner the answer goes out
    // with the body's advice alone. Replacing keeps a single Retry-After.
    if (owner)
        zr_http::insertOrReplaceHeader(&owner->responseHeaders(), "Retry-After", QByteArray::number(kRetryAfterSeconds));
    const QString reason = timedOut
        ? QStringLiteral("this %1 could not start within %2 ms: the server is busy with other changes; nothing was "
            "changed, send it again later").arg(ApiCommand::toString(command)).arg(limits.startTimeout.count())
        : QStringLiteral("this %1 was refused: %2 changes of this user wait already; nothing was changed, send it "
            "again once they are done").arg(ApiCommand::toString(command)).arg(limits.maxQueuedPerUser);
    return refusal(zr_http::StatusCode::serviceUnavailable, ErrorCode::busy, reason);
}

int AbstractUpdateHttpHandler::serverFault(const QString& path, ErrorCode errorCode, const QString& reason,
    QByteArray* result, QByteArray* contentType)
{
    logEmptyAnswer(kName, "POST", path, zr_http::StatusCode::internalServerError, reason);
    return refusal(zr_http::StatusCode::internalServerError, errorCode, reason).answer(result, contentType);
}

// After an update, answerUpdate gets here only once tooLarge, unavailable, busy and conflict are
// ruled out, and only if the author carries a refusal text.
RestRefusal AbstractUpdateHttpHandler::unusableContent(ApiCommand::Value command, const QString& reason)
{
    return refusal(zr_http::StatusCode::badRequest, ErrorCode::ioError,
        QStringLiteral("%1 refused, nothing was changed: %2").arg(ApiCommand::toString(command), reason));
}

RestRefusal AbstractUpdateHttpHandler::conflicting(const QString& reason)
{
    return refusal(zr_http::StatusCode::conflict, ErrorCode::conflict, reason);
}

// Both names pass through the same key, so a change to the comparison rule belongs in userNameKey.
bool AbstractUpdateHttpHandler::sameUserName(const QString& a, const QString& b)
{
    return userNameKey(a) == userNameKey(b);
}

// conflictReason passes the stored user's name, not the one sent, so the client sees which user is
// in the way.
QString AbstractUpdateHttpHandler::userNameTaken(const QString& name)
{
    return QStringLiteral("another user is named \"%1\": user names are unique, whatever the case of their "
        "letters, their width or blanks at either end").arg(name);
}

// Also the fallback for a user record, when the stored users cannot be read or none of them has
// the name.
QString AbstractUpdateHttpHandler::otherKindConflict()
{
    return QStringLiteral("the change contradicts a stored object: its id, or the id of its type, belongs to "
        "another kind of object");
}

// answerUpdate has dealt with tooLarge, unavailable, busy and conflict before it asks, so they
// have no case here.
QString AbstractUpdateHttpHandler::failureReason(ErrorCode errorCode)
{
    switch (errorCode)
    {
        // This is the state of the database, answered with 500, not the 403 of a user who lacks
        // the right.
        case ErrorCode::forbidden:
            return QStringLiteral("the database is read-only (ecDbReadOnly)");
        case ErrorCode::containsBecauseTimestamp:
            return QStringLiteral("the object has a newer change already");
        case ErrorCode::unsupported:
            return QStringLiteral("this change is not supported for that object");
        default:
            return QStringLiteral("the update failed: %1").arg(toString(errorCode));
    }
}

} // namespace ec2
