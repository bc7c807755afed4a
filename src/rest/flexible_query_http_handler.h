// FlexibleQueryHttpHandler: a GET handler whose answer comes from a function in place of
// a database read (connect, testConnection, getSettings). It shares the request parsing,
// output formats, wait and statuses of BaseQueryHttpHandler. Each request posts one task
// on Ec2ThreadPool that default-constructs the output, calls
//
//     ErrorCode functor(const InputData& input, OutputData* output, const WmAuthSession& session)
//
// with the session of the request (an empty one when there is no request), and hands its
// code and output to the completion. A pool that refuses the task (it is stopping) answers
// error 1 at once, so no request waits for a task that never runs. The functor is copied
// into the handler; what it refers to must outlive the handler's serving. Any connection
// thread.
#pragma once

#include "base/ec2_thread_pool.h"
#include "rest/ec2_base_query_http_handler.h"

#include <utility>

namespace ec2 {

template<class InputData, class OutputData, class Functor>
class FlexibleQueryHttpHandler:
    public BaseQueryHttpHandler<InputData, OutputData, FlexibleQueryHttpHandler<InputData, OutputData, Functor>>
{
    using Base = BaseQueryHttpHandler<InputData, OutputData, FlexibleQueryHttpHandler>;

public:
    FlexibleQueryHttpHandler(ApiCommand::Value command, Functor functor):
        Base(command),
        m_functor(std::move(functor))
    {
    }

    template<class Handler>
    void processQueryAsync(const InputData& input, Handler handler)
    {
        processQueryFor(WmAuthSession(), input, std::move(handler));
    }

    template<class Handler>
    void processQueryFor(const WmAuthSession& session, const InputData& input, Handler handler)
    {
        const WmConcurrent::Future future = Ec2ThreadPool::run(
            [this, session, input, handler]()
            {
                OutputData output{};
                const ErrorCode errorCode = m_functor(input, &output, session);
                handler(errorCode, output);
            });
        if (future.isCanceled())
            handler(ErrorCode::failure, OutputData{});
    }

private:
    Functor m_functor;
};

} // namespace ec2
