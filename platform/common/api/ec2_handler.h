// Completion handler objects of the asynchronous API. Held by shared pointer; the
// operation keeps a share until it calls done() exactly once, from the thread that
// completes it.
#pragma once

#include "ec2_error_code.h"

#include <functional>
#include <memory>

namespace ec2 {
namespace impl {

class OneParamHandler
{
public:
    virtual ~OneParamHandler() = default;
    virtual void done(int reqId, ErrorCode errorCode) = 0;
};
using OneParamHandlerPtr = std::shared_ptr<OneParamHandler>;

template<class T>
class TwoParamHandler
{
public:
    virtual ~TwoParamHandler() = default;
    virtual void done(int reqId, ErrorCode errorCode, const T& value) = 0;
};
template<class T>
using TwoParamHandlerPtr = std::shared_ptr<TwoParamHandler<T>>;

// Handlers from callables, for callers that need no class of their own.
class FunctionOneParamHandler: public OneParamHandler
{
public:
    explicit FunctionOneParamHandler(std::function<void(int, ErrorCode)> f): m_f(std::move(f)) {}
    void done(int reqId, ErrorCode errorCode) override { m_f(reqId, errorCode); }

private:
    std::function<void(int, ErrorCode)> m_f;
};

template<class T>
class FunctionTwoParamHandler: public TwoParamHandler<T>
{
public:
    explicit FunctionTwoParamHandler(std::function<void(int, ErrorCode, const T&)> f): m_f(std::move(f)) {}
    void done(int reqId, ErrorCode errorCode, const T& value) override { m_f(reqId, errorCode, value); }

private:
    std::function<void(int, ErrorCode, const T&)> m_f;
};

inline OneParamHandlerPtr makeHandler(std::function<void(int, ErrorCode)> f)
{
    return std::make_shared<FunctionOneParamHandler>(std::move(f));
}

template<class T>
TwoParamHandlerPtr<T> makeHandler(std::function<void(int, ErrorCode, const T&)> f)
{
    return std::make_shared<FunctionTwoParamHandler<T>>(std::move(f));
}

} // namespace impl
} // namespace ec2
