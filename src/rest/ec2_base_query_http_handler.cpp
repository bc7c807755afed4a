/*
 * Holds the steps of a GET request that do not depend on the types read: the refusals before the
 * read, and the handover of the answer between threads. A request passes checkAccess and
 * checkFormat, gets its state from startRequest, then blocks in waitForAnswer until a
 * finishRequest overload has filled that state. The results are written inside m_waiter.complete
 * and read only after m_waiter.wait returns; the two threads share them on the strength of that
 * order.
 */
#include "ec2_base_query_http_handler.h"

#include "rest/rest_access_rights.h"
#include "base/data_bounds.h"

#include "common/http/http_types.h"
#include "common/http/wm_rest_processor_pool.h"
#include "common/encoding/wm_json_formatter.h"

namespace ec2 {

namespace detail {

QByteArray jsonQueryAnswer(QByteArray json, bool extraFormatting)
{
    return extraFormatting ? formatJSonString(json) : json;
}

bool answersLarge(ApiCommand::Value command, const zr_http::Request& request)
{
    switch (command)
    {
        case ApiCommand::dumpDatabase:
        case ApiCommand::dumpDatabaseToFile:
        case ApiCommand::getFullInfo:
        case ApiCommand::getTransactionLog:
            return true;
        case ApiCommand::getResourceParams:
            // A missing id and an empty one look the same here, so both count as large, as does a
            // call with the default request.
            return request.query().queryItemValue(QStringLiteral("id")).isEmpty();
        default:
            return false;
    }
}

} // namespace detail

namespace {

// Any error but unauthorized becomes 500, dbError for one. waitForAnswer answers unavailable
// before it gets here.
int statusFromErrorCode(ErrorCode errorCode)
{
    switch (errorCode)
    {
        case ErrorCode::ok:
            return zr_http::StatusCode::ok;
        case ErrorCode::unauthorized:
            return zr_http::StatusCode::unauthorized;
        default:
            return zr_http::StatusCode::internalServerError;
    }
}

} // namespace

int AbstractQueryHttpHandler::executePost(const QString& path, const WmRequestParamList&, const QByteArray&,
    const QByteArray&, QByteArray&, QByteArray&, WmRestConnectionProcessor*)
{
    return logEmptyAnswer(kName, "POST", path, zr_http::StatusCode::badRequest, QStringLiteral("a read takes a GET"));
}

QString AbstractQueryHttpHandler::commandName(const QString& path)
{
    // "ec2/getUsers" has its last slash at 3, so the name starts at 4; without a slash lastIndexOf
    // gives -1 and mid(0) keeps the whole path.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

RestRefusal AbstractQueryHttpHandler::checkAccess(const WmRestConnectionProcessor* owner) const
{
    const WmAuthSession session = requestSession(owner);
    if (mayRunCommand(session, m_command))
        return {};
    logRefusal(kName, session, m_command);
    // The status is stated as 403 because the same error code, coming from a read, maps to 401.
    return refusal(zr_http::StatusCode::forbidden, ErrorCode::unauthorized, refusalReason(session, m_command));
}

RestRefusal AbstractQueryHttpHandler::checkFormat(const WmRequestParamList& params)
{
    const auto item = params.find(QStringLiteral("format"));
    if (item == params.end())
        return {};
    Wm::SerializationFormat format = Wm::unsupportedSerializationFormat;
    // Parsing alone is not enough: a format without a content type is refused too, as its answer
    // could not be labelled.
    if (Wm::fromString(item->second, &format) && !Wm::serializationFormatToHttpContentType(format).isEmpty())
        return {};
    return refusal(zr_http::StatusCode::badRequest, ErrorCode::ioError,
        QStringLiteral("format '%1' is none of json, ubjson, csv and xml (or 0, 1, 3 and 4)")
            .arg(item->second.left(40)));
}

AbstractQueryHttpHandler::RequestStatePtr AbstractQueryHttpHandler::startRequest(const QString& commandName,
    const WmRequestParamList& params)
{
    auto state = std::make_shared<RequestState>();
    parseHttpRequestParams(commandName, params, &state->format); // without "format": JSON
    // Presence alone counts, so "extraFormatting=false" also indents.
    state->extraFormatting = params.contains(QStringLiteral("extraFormatting"));
    return state;
}

void AbstractQueryHttpHandler::finishRequest(const RequestStatePtr& state, ErrorCode errorCode, QByteArray body,
    bool encoded)
{
    m_waiter.complete(&state->finished,
        [&]()
        {
            state->errorCode = errorCode;
            state->encoded = encoded;
            state->body = std::move(body);
        });
}

void AbstractQueryHttpHandler::finishRequest(const RequestStatePtr& state, ErrorCode errorCode,
    std::vector<QByteArray> parts, std::shared_ptr<void> partsHold)
{
    m_waiter.complete(&state->finished,
        [&]()
        {
            state->errorCode = errorCode;
            // Parts arrive already encoded; after a failed read they are empty and errorCode
            // decides the status.
            state->encoded = true;
            state->parts = std::move(parts);
            state->partsHold = std::move(partsHold);
        });
}

int AbstractQueryHttpHandler::waitForAnswer(const RequestStatePtr& state, const QString& path, QByteArray* result,
    QByteArray* contentType, WmRestConnectionProcessor* owner)
{
    m_waiter.wait(&state->finished);
    // A failed request still carries the content type of the format it asked for.
    *contentType = Wm::serializationFormatToHttpContentType(state->format);
    // Checked before the error code: encoded turns false only when a read succeeded and its output
    // could not be written.
    if (!state->encoded)
    {
        return logEmptyAnswer(kName, "GET", path, zr_http::StatusCode::internalServerError,
            QStringLiteral("the answer cannot be written in the format asked for"));
    }
    *result = std::move(state->body);
    if (!state->parts.empty())
    {
        if (owner)
            owner->setAnswerParts(std::move(state->parts), std::move(state->partsHold));
        else
            *result = WmEncodedAnswer::joined(std::move(state->parts));
    }
    // Frees the room now when no connection took it, as after a join or a failed read; the
    // completion may still own the state and would otherwise keep the room taken.
    state->partsHold.reset();
    // Only a read written as it is read stops this way: the process holds its bound of such answers.
    if (state->errorCode == ErrorCode::unavailable)
    {
        return refusal(zr_http::StatusCode::serviceUnavailable, ErrorCode::unavailable,
            QStringLiteral("the server holds as many large answers as it may at once (%1); try again later")
                .arg(params::maxAnswerBytesInMemory)).answer(result, contentType);
    }
    const int status = statusFromErrorCode(state->errorCode);
    if (state->errorCode != ErrorCode::ok)
    {
        // Called for its warning only; the status returned is the one computed above.
        logEmptyAnswer(kName, "GET", path, status,
            QStringLiteral("the read failed: %1").arg(toString(state->errorCode)));
    }
    return status;
}

} // namespace ec2
