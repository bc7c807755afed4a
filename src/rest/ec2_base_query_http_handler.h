// The GET handlers of the REST API: one object per query command, registered on the
// host's REST processor pool at "ec2/" and the command name. A request's query items
// become the command's input (request_params.h) and its output format ("format": JSON,
// UBJSON, CSV or XML; JSON when absent, indented when "extraFormatting" is present). The
// work runs as one task on Ec2ThreadPool; the request's connection thread blocks, without
// a time limit, until the task has encoded the answer. Users' password hashes and digests,
// servers' auth keys and the ids of other users' client records are blanked, and the
// settings (the administrators' parameters) left out, in answers to users who are not
// administrators. Status: 200 for error code 0,
// 401 for 5, 403 when the session may not run the command (rest_access_rights.h), 400 for a
// POST and for a "format" outside the four, 500 for any other error code. The 400 of a
// POST and the failures of the read keep an empty body and log their reason as a warning;
// a refusal before the read (403, the format, a derived handler's input check) answers
// the JSON REST result with its reason (rest_refusal.h).
//
// BaseQueryHttpHandler<In, Out, Derived> holds that algorithm and calls the derived
// handler's processQueryAsync(input, completion) without a virtual call. The completion
// takes (ErrorCode, const Out&), is called once, in a thread of Ec2ThreadPool, and may run
// before the request thread waits. A derived handler may also define prepareInput(In*),
// which answers nothing or a RestRefusal that ends the request before any work starts,
// and prepareFilter(session, AnswerFilter*), which fills what the answer leaves out.
//
// QueryHttpHandler2<In, Out, QueryProcessor> reads through the server query processor. Where
// that processor also offers processQueryHere (kReadsInCallerThread), its reads but the
// large ones (answersLarge) are answered on the network I/O thread that read the request
// (WmRestRequestHandler::servesInline), the read running in that thread.
// What it requires of QueryProcessor (the server query processor):
//
//     template<class In, class Out, class Handler>
//     void processQueryAsync(ApiCommand::Value command, In input, Handler handler);
//
// called as processQueryAsync<WmUuid, ApiUserDataList>(getUsers, WmUuid(), h) too, before
// the command's own read, when a user who is not an administrator reads parameters. It is
// called as processQueryAsync<In, Out>(command, input, handler); In is std::nullptr_t for
// the commands without input, WmUuid or ApiStoredFilePath otherwise. It posts one task on
// Ec2ThreadPool and calls handler(ErrorCode, const Out&) there exactly once.
//
// Handlers are owned by the pool and serve every request of their path from many
// connection threads at once; nothing of a request is kept in the handler. The query
// processor is not owned and must outlive the handler's serving.
#pragma once

#include "rest/encoded_answer.h"
#include "rest/request_completion_waiter.h"
#include "rest/request_params.h"
#include "rest/rest_access_rights.h"
#include "rest/rest_refusal.h"
#include "rest/stored_users.h"
#include "transaction/transaction.h"

#include "common/api/ec2_error_code.h"
#include "common/http/http_types.h"
#include "common/http/wm_rest_request_handler.h"
#include "common/http/wm_universal_tcp_listener.h"
#include "common/encoding/wm_csv.h"
#include "common/encoding/wm_json.h"
#include "common/encoding/wm_serialization_format.h"
#include "common/encoding/wm_ubjson_serialization.h"
#include "common/encoding/wm_xml.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace ec2 {

namespace detail {

// CSV answer: a list with its header line, a single record as its one line without
// header or line end, a 64-bit integer as its digits.
template<class Output>
QByteArray csvQueryAnswer(const Output& output)
{
    if constexpr (std::is_same_v<Output, qint64>)
    {
        return QByteArray::number(output);
    }
    else if constexpr (wmIsSequence<Output>)
    {
        return WmCsv::serialized(output);
    }
    else
    {
        QByteArray result;
        WmCsvStreamWriter writer(&result);
        WmCsv::write(output, &writer);
        return result;
    }
}

QByteArray jsonQueryAnswer(QByteArray json, bool extraFormatting);

// The reads of whole tables or of the database: too long to run where requests are read.
// Every resource parameter (getResourceParams without an id) is one of them.
bool answersLarge(ApiCommand::Value command, const zr_http::Request& request = zr_http::Request());

// Whether the query processor runs a read of the database's visitors (processReadAsync),
// and the answers written as they are read (encoded_answer.h): the whole configuration
// and the resource parameters.
template<class QueryProcessor, class = void>
struct ReadsEncoded: std::false_type {};
template<class QueryProcessor>
struct ReadsEncoded<QueryProcessor, std::void_t<decltype(std::declval<QueryProcessor&>().processReadAsync(
    std::declval<ErrorCode (*)(WmDbManager*)>(), std::declval<void (*)(ErrorCode)>()))>>: std::true_type {};
template<class Input, class Output>
inline constexpr bool kAnswersEncoded = std::is_same_v<Output, ApiFullInfoData>
    || (std::is_same_v<Output, ApiResourceParamWithRefDataList> && std::is_same_v<Input, WmUuid>);

// The body of a query answer; false for a format outside the four.
template<class Output>
bool encodeQueryOutput(const Output& output, Wm::SerializationFormat format, bool extraFormatting, QByteArray* body)
{
    switch (format)
    {
        case Wm::SerializationFormat::json:
            *body = jsonQueryAnswer(QJson::serialized(output), extraFormatting);
            return true;
        case Wm::SerializationFormat::ubjson:
            *body = WmUbjson::serialized(output);
            return true;
        case Wm::SerializationFormat::csv:
            *body = csvQueryAnswer(output);
            return true;
        case Wm::SerializationFormat::xml:
            *body = WmXml::serialized(output);
            return true;
    }
    return false;
}

} // namespace detail

// What every GET handler shares whatever its types.
class AbstractQueryHttpHandler: public WmRestRequestHandler
{
public:
    explicit AbstractQueryHttpHandler(ApiCommand::Value command): m_command(command) {}

    ApiCommand::Value command() const { return m_command; }

    // A query path serves GET only: 400, no body, nothing done.
    int executePost(const QString& path, const WmRequestParamList& params, const QByteArray& body,
        const QByteArray& srcBodyContentType, QByteArray& result, QByteArray& resultContentType,
        WmRestConnectionProcessor* owner) override;

    // Nothing, or 400 with error 2 when "format" names none of the four answer formats
    // (also for the reads that are no query, such as the active connections).
    static RestRefusal checkFormat(const WmRequestParamList& params);

protected:
    // One request; the completion co-owns it, so a late or repeated completion is harmless.
    struct RequestState
    {
        Wm::SerializationFormat format = Wm::SerializationFormat::json;
        bool extraFormatting = false;
        ErrorCode errorCode = ErrorCode::ok;
        bool encoded = true;
        bool finished = false;
        QByteArray body;
        // An answer written as it was read (encoded_answer.h): its body in parts, and
        // its room in the process's bound, held until they are written.
        std::vector<QByteArray> parts;
        std::shared_ptr<void> partsHold;
    };
    using RequestStatePtr = std::shared_ptr<RequestState>;

    static constexpr const char* kName = "BaseQueryHttpHandler";

    // The text after the last '/' of the path (the whole path without one).
    static QString commandName(const QString& path);
    // Nothing, or 403 and its reason when the request's user may not run this handler's command.
    RestRefusal checkAccess(const WmRestConnectionProcessor* owner) const;
    // What an answer leaves out for the request's user.
    struct AnswerFilter
    {
        bool hidesCredentials = false;
        // Parameters of these resources (the administrators' records) are left out.
        std::vector<WmUuid> settingsOwners;
        // Client records keep these ids alone (the user's own), the others' are blanked.
        bool hidesOthersClientIds = false;
        std::vector<WmUuid> ownClientIds;
    };

    RequestCompletionWaiter* waiter() { return &m_waiter; }
    // The request's answer format and "extraFormatting".
    static RequestStatePtr startRequest(const QString& commandName, const WmRequestParamList& params);
    // In the completion's thread: stores the result and wakes the request.
    void finishRequest(const RequestStatePtr& state, ErrorCode errorCode, QByteArray body, bool encoded);
    void finishRequest(const RequestStatePtr& state, ErrorCode errorCode, std::vector<QByteArray> parts,
        std::shared_ptr<void> partsHold);
    // In the request's thread: waits for the completion, moves the answer out (a body in
    // parts to the connection, which writes them one by one; joined without one), gives the
    // status; a failure keeps its empty body and logs its reason.
    int waitForAnswer(const RequestStatePtr& state, const QString& path, QByteArray* result, QByteArray* contentType,
        WmRestConnectionProcessor* owner = nullptr);

private:
    const ApiCommand::Value m_command;
    RequestCompletionWaiter m_waiter;
};

template<class InputData, class OutputData, class Derived>
class BaseQueryHttpHandler: public AbstractQueryHttpHandler
{
public:
    using AbstractQueryHttpHandler::AbstractQueryHttpHandler;

    int executeGet(const QString& path, const WmRequestParamList& params, QByteArray& result,
        QByteArray& contentType, WmRestConnectionProcessor* owner) override
    {
        if (const RestRefusal refused = checkAccess(owner); refused.isRefused())
            return refused.answer(&result, &contentType);
        if (const RestRefusal refused = checkFormat(params); refused.isRefused())
            return refused.answer(&result, &contentType);
        const QString name = commandName(path);
        InputData input{};
        parseHttpRequestParams(name, params, &input); // a missing item leaves the default
        Derived& derived = static_cast<Derived&>(*this);
        if (const RestRefusal refused = derived.prepareInput(&input); refused.isRefused())
            return refused.answer(&result, &contentType);

        const WmAuthSession session = requestSession(owner);
        auto filter = std::make_shared<AnswerFilter>();
        filter->hidesCredentials = !session.isAdmin;
        if (const RestRefusal refused = derived.prepareFilter(session, filter.get()); refused.isRefused())
            return refused.answer(&result, &contentType);

        const RequestStatePtr state = startRequest(name, params);
        if (derived.readEncoded(input, *filter, state))
            return waitForAnswer(state, path, &result, &contentType, owner);
        derived.processQueryFor(session, input,
            [this, state, filter](ErrorCode errorCode, const OutputData& output)
            {
                QByteArray body;
                bool encoded = true;
                if (errorCode == ErrorCode::ok)
                    encoded = encodeForSession(output, *filter, *state, &body);
                finishRequest(state, errorCode, std::move(body), encoded);
            });
        return waitForAnswer(state, path, &result, &contentType);
    }

    // No check of its own; a derived handler hides this to refuse an input.
    RestRefusal prepareInput(InputData*) { return {}; }
    // False: the answer is read, then encoded; a derived handler that writes the answer as
    // it reads starts that read and answers true.
    bool readEncoded(const InputData&, const AnswerFilter&, const RequestStatePtr&) { return false; }
    // Leaves the settings in; a derived handler that can read the users hides this.
    RestRefusal prepareFilter(const WmAuthSession&, AnswerFilter*) { return {}; }
    // Runs the query for the request's session; only a derived handler whose work depends on
    // who asks hides this.
    template<class Handler>
    void processQueryFor(const WmAuthSession&, const InputData& input, Handler handler)
    {
        static_cast<Derived&>(*this).processQueryAsync(input, std::move(handler));
    }

private:
    // Credentials, settings and other users' client ids go only to administrators.
    static bool encodeForSession(const OutputData& output, const AnswerFilter& filter, const RequestState& state,
        QByteArray* body)
    {
        if constexpr (std::is_same_v<OutputData, ApiClientInfoDataList>)
        {
            if (filter.hidesOthersClientIds)
            {
                OutputData copy = output;
                hideOthersClientIds(&copy, filter.ownClientIds);
                return detail::encodeQueryOutput(copy, state.format, state.extraFormatting, body);
            }
        }
        if constexpr (CarriesCredentials<OutputData>::value || CarriesSettings<OutputData>::value)
        {
            if (filter.hidesCredentials || !filter.settingsOwners.empty())
            {
                OutputData copy = output;
                if constexpr (CarriesCredentials<OutputData>::value)
                {
                    if (filter.hidesCredentials)
                        hideCredentials(&copy);
                }
                if constexpr (CarriesSettings<OutputData>::value)
                    hideSettings(&copy, filter.settingsOwners);
                return detail::encodeQueryOutput(copy, state.format, state.extraFormatting, body);
            }
        }
        return detail::encodeQueryOutput(output, state.format, state.extraFormatting, body);
    }
};

template<class InputData, class OutputData, class QueryProcessor>
class QueryHttpHandler2:
    public BaseQueryHttpHandler<InputData, OutputData, QueryHttpHandler2<InputData, OutputData, QueryProcessor>>
{
    using Base = BaseQueryHttpHandler<InputData, OutputData, QueryHttpHandler2>;

public:
    QueryHttpHandler2(ApiCommand::Value command, QueryProcessor* queryProcessor):
        Base(command),
        m_command(command),
        m_queryProcessor(queryProcessor)
    {
    }

    // Reads answered on the thread that read the request, where the query processor can
    // read in the caller's thread; not the whole-database reads, whose answers are large.
    bool servesInline(const zr_http::Request& request) const override
    {
        if constexpr (detail::readsInCallerThread<QueryProcessor>())
            return !detail::answersLarge(m_command, request);
        else
            return false;
    }

    template<class Handler>
    void processQueryAsync(const InputData& input, Handler handler)
    {
        if constexpr (detail::readsInCallerThread<QueryProcessor>())
        {
            if (WmUniversalTcpListener::isServingInlineInThisThread())
            {
                m_queryProcessor->template processQueryHere<InputData, OutputData>(m_command, input,
                    std::move(handler));
                return;
            }
        }
        m_queryProcessor->template processQueryAsync<InputData, OutputData>(m_command, input, std::move(handler));
    }

    using typename Base::AnswerFilter;
    using typename Base::RequestStatePtr;

    // The whole configuration and the resource parameters, in every format, are written as
    // they are read (encoded_answer.h): the answer is all the read holds, within the bound.
    bool readEncoded(const InputData& input, const AnswerFilter& filter, const RequestStatePtr& state)
    {
        if constexpr (detail::ReadsEncoded<QueryProcessor>::value && detail::kAnswersEncoded<InputData, OutputData>)
        {
            if (!WmEncodedAnswer::encodesAsRead(state->format))
                return false;
            const auto answer = std::make_shared<WmEncodedAnswer>(state->format, state->extraFormatting,
                WmEncodedAnswer::View{filter.hidesCredentials, filter.settingsOwners},
                std::is_same_v<OutputData, ApiFullInfoData>);
            auto read = [answer, input](WmDbManager* db)
                {
                    if constexpr (std::is_same_v<OutputData, ApiFullInfoData>)
                    {
                        Q_UNUSED(input); // a full info reads everything
                        return readFullInfoEncoded(db, answer.get());
                    }
                    else
                        return readResourceParamsEncoded(db, input, answer.get());
                };
            auto done = [this, state, answer](ErrorCode errorCode)
                {
                    this->finishRequest(state, errorCode,
                        errorCode == ErrorCode::ok ? answer->finish() : std::vector<QByteArray>(), answer->lease());
                };
            if (WmUniversalTcpListener::isServingInlineInThisThread())
                m_queryProcessor->processReadHere(std::move(read), std::move(done));
            else
                m_queryProcessor->processReadAsync(std::move(read), std::move(done));
            return true;
        }
        else
        {
            return false;
        }
    }

    RestRefusal prepareFilter(const WmAuthSession& session, AnswerFilter* filter)
    {
        if constexpr (std::is_same_v<OutputData, ApiClientInfoDataList>)
        {
            if (session.isAdmin)
                return {};
            filter->hidesOthersClientIds = true;
            if constexpr (detail::ReadsEncoded<QueryProcessor>::value)
            {
                if (readClientIdsStoredBy(m_queryProcessor, this->waiter(), session.userId, &filter->ownClientIds)
                    != ErrorCode::ok)
                {
                    return refusal(zr_http::StatusCode::internalServerError, ErrorCode::dbError,
                        QStringLiteral("the client records of this user cannot be read to filter the answer"));
                }
            }
        }
        if constexpr (CarriesSettings<OutputData>::value)
        {
            if (session.isAdmin)
                return {};
            ApiUserDataList users;
            if (readStoredUsers(m_queryProcessor, this->waiter(), &users) != ErrorCode::ok)
            {
                return refusal(zr_http::StatusCode::internalServerError, ErrorCode::dbError,
                    QStringLiteral("the stored users cannot be read to filter the answer"));
            }
            filter->settingsOwners = administratorIds(users);
        }
        return {};
    }

private:
    const ApiCommand::Value m_command;
    QueryProcessor* const m_queryProcessor;
};

} // namespace ec2
