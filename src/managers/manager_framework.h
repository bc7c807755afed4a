// The managers subsystem (src/managers): the per-kind managers a connection offers (cameras,
// users, layouts and the rest), each a thin layer over this framework and a query processor.
// They use query, the bus's sending interface, transaction, time and base.
//
// WmManagerFramework<QueryProcessorType>: what every per-kind manager does with a call,
// whichever back end it runs over: take the request id, hand a transaction or a read to
// the query processor (ServerQueryProcessor: applied to this server's database and sent
// over the bus; FixedUrlClientQueryProcessor: one HTTP request to the connection's
// server), and call the handler's done exactly once with that id. Both processors offer
//
//     template<class T, class Handler> void processUpdateAsync(WmTransaction<T>&, Handler);
//     template<class In, class Out, class Handler>
//     void processQueryAsync(ApiCommand::Value, In, Handler);
//
// so each manager operation is written once, as one line of its kind's table: the command,
// the record built from the arguments, the path (update, query or straight to the bus)
// and what the handler gets. The request id never travels; it lives in the completion.
//
// Ownership: holds the connection's query processor, not owned (the connection keeps it
// alive longer than its managers). A completion holds its own copies: the handler, the
// request id, the value echoed back, and for a read what its conversion needs (plain
// pointers of the host's ResourceContext, which the host keeps while the library runs).
// Threading: any thread, no lock of its own; handlers run where the processor completes
// (Ec2ThreadPool, or the HTTP client's thread for an answered remote request).
#pragma once

#include "base/ec2_thread_pool.h"
#include "transaction/transaction.h"
#include "bus/transaction_message_bus_base.h"

#include "common/api/api_records.h"
#include "common/api/ec2_handler.h"
#include "common/resource/api_conversions.h"

#include <QtCore/QSet>

#include <utility>

namespace ec2 {

template<class QueryProcessorType>
class WmManagerFramework
{
public:
    using QueryProcessor = QueryProcessorType;

    explicit WmManagerFramework(QueryProcessor* queryProcessor): m_queryProcessor(queryProcessor) {}

    QueryProcessor* queryProcessor() const { return m_queryProcessor; }

    // --- transactions: the envelope of a local change (this module, not stamped, not local)

    template<class Record>
    static WmTransaction<Record> transaction(ApiCommand::Value command, Record params)
    {
        return WmTransaction<Record>(command, std::move(params));
    }

    static WmTransaction<ApiIdData> idTransaction(ApiCommand::Value command, const WmUuid& id)
    {
        ApiIdData params;
        params.id = id;
        return transaction(command, params);
    }

    // The record (or list of records) of one host object (or list of them).
    template<class Record, class Source>
    static WmTransaction<Record> converted(ApiCommand::Value command, const Source& source)
    {
        WmTransaction<Record> tran(command);
        fromResourceToApi(source, tran.params);
        return tran;
    }

    template<class Record, class Sources>
    static WmTransaction<std::vector<Record>> convertedList(ApiCommand::Value command, const Sources& sources)
    {
        WmTransaction<std::vector<Record>> tran(command);
        fromResourceListToApi(sources, tran.params);
        return tran;
    }

    // --- paths -------------------------------------------------------------------------------

    // An update; the handler gets (request id, code).
    template<class T>
    int update(WmTransaction<T> tran, impl::OneParamHandlerPtr handler) const
    {
        const int requestId = generateRequestID();
        m_queryProcessor->processUpdateAsync(tran,
            [requestId, handler = std::move(handler)](ErrorCode errorCode) { handler->done(requestId, errorCode); });
        return requestId;
    }

    // An update whose handler gets (request id, code, `echoed`), whatever the code.
    template<class T, class Result>
    int update(WmTransaction<T> tran, impl::TwoParamHandlerPtr<Result> handler, Result echoed) const
    {
        const int requestId = generateRequestID();
        m_queryProcessor->processUpdateAsync(tran,
            [requestId, handler = std::move(handler), echoed = std::move(echoed)](ErrorCode errorCode)
            {
                handler->done(requestId, errorCode, echoed);
            });
        return requestId;
    }

    // A read of Out records; `convert(records, &result)` runs only on success, so a failed
    // read hands over an empty result, never part of one.
    template<class Out, class In, class Result, class Convert>
    int query(ApiCommand::Value command, In input, impl::TwoParamHandlerPtr<Result> handler, Convert convert) const
    {
        const int requestId = generateRequestID();
        m_queryProcessor->template processQueryAsync<In, Out>(command, std::move(input),
            [requestId, handler = std::move(handler), convert = std::move(convert)](
                ErrorCode errorCode, const Out& records)
            {
                Result result{};
                if (errorCode == ErrorCode::ok)
                    convert(records, &result);
                handler->done(requestId, errorCode, result);
            });
        return requestId;
    }

    // A read whose records are the result as they are.
    template<class Out, class In>
    int query(ApiCommand::Value command, In input, impl::TwoParamHandlerPtr<Out> handler) const
    {
        return query<Out>(command, std::move(input), std::move(handler),
            [](const Out& records, Out* result) { *result = records; });
    }

    // Straight to the process's bus, past the query processor: applied to no database,
    // logged nowhere, and reported as 0 whether or not any peer was reached.
    template<class T>
    static int sendToBus(const WmTransaction<T>& tran, const QSet<WmUuid>& dstPeers,
        impl::OneParamHandlerPtr handler)
    {
        const int requestId = generateRequestID();
        if (WmTransactionMessageBusBase* bus = WmTransactionMessageBusBase::instance())
            bus->sendTransaction(tran, dstPeers);
        postDone(requestId, std::move(handler));
        return requestId;
    }

    // done(request id, 0) on the pool; in this thread only when the pool is stopping, so
    // that the handler is still called once.
    static void postDone(int requestId, impl::OneParamHandlerPtr handler)
    {
        const auto done = [requestId, handler]() { handler->done(requestId, ErrorCode::ok); };
        if (Ec2ThreadPool::run(done).isCanceled())
            done();
    }

    template<class Result>
    static void postDone(int requestId, impl::TwoParamHandlerPtr<Result> handler, Result value)
    {
        const auto done = [requestId, handler, value]() { handler->done(requestId, ErrorCode::ok, value); };
        if (Ec2ThreadPool::run(done).isCanceled())
            done();
    }

private:
    QueryProcessor* const m_queryProcessor;
};

// Gives a null id a new random one, on the caller's object itself.
template<class Object>
void giveIdIfNull(const Object& object)
{
    if (object->getId().isNull())
        object->setId(WmUuid::createUuid());
}

} // namespace ec2
