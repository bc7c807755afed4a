// The one table from command code to the type of its params: a record, or a list
// (std::vector) of records. Every per-command dispatch (decoding a received transaction,
// registering REST handlers, instantiating serializers) is driven by it. Commands without
// params are absent. Constant; any thread.
//
//     ec2::visitCommandParams(command, [&](auto tag) {
//         using Params = typename decltype(tag)::type;
//         ...
//     });
//
// A functor with a template call operator, called as f.template operator()<Params>(),
// serves as well.
#pragma once

#include "transaction/transaction.h"

#include "common/api/api_data.h"

#include <type_traits>
#include <vector>

namespace ec2 {

#define EC2_COMMAND_PARAMS(X) \
    X(removeResource, ApiIdData) \
    X(removeCamera, ApiIdData) \
    X(removeStreamHub, ApiIdData) \
    X(removeStorage, ApiIdData) \
    X(removeUser, ApiIdData) \
    X(removeLayout, ApiIdData) \
    X(removeVideowall, ApiIdData) \
    X(removeBusinessRule, ApiIdData) \
    X(forcePrimaryTimeServer, ApiIdData) \
    X(removeResources, std::vector<ApiIdData>) \
    X(removeStorages, std::vector<ApiIdData>)

template<class T>
struct WmTypeTag
{
    using type = T;
};

namespace detail {

template<class Params, class F>
bool invokeWithParams(F&& f)
{
    if constexpr (std::is_invocable_v<F, WmTypeTag<Params>>)
        f(WmTypeTag<Params>{});
    else
        f.template operator()<Params>();
    return true;
}

} // namespace detail

// Calls f with the params type of the command; false (f not called) for a command without one.
template<class F>
bool visitCommandParams(ApiCommand::Value command, F&& f)
{
#define EC2_COMMAND_PARAMS_CASE(name, ...) \
    case ApiCommand::name: return detail::invokeWithParams<__VA_ARGS__>(f);
    switch (command)
    {
        EC2_COMMAND_PARAMS(EC2_COMMAND_PARAMS_CASE)
        default:
            return false;
    }
#undef EC2_COMMAND_PARAMS_CASE
}

// Calls f once for every command that has params, in table order.
template<class F>
void forEachCommandParams(F&& f)
{
#define EC2_COMMAND_PARAMS_EACH(name, ...) \
    f(ApiCommand::name, WmTypeTag<__VA_ARGS__>{});
    EC2_COMMAND_PARAMS(EC2_COMMAND_PARAMS_EACH)
#undef EC2_COMMAND_PARAMS_EACH
}

} // namespace ec2
