#include "transaction/command_params.h"

#include <gtest/gtest.h>

#include <typeindex>

using namespace ec2;

namespace {

template<class T>
std::type_index typeOf() { return std::type_index(typeid(T)); }

// The functor form: a template call operator without arguments.
struct TypeRecorder
{
    template<class Params>
    void operator()() { type = typeOf<Params>(); }

    std::type_index type = typeOf<void>();
};

std::type_index paramsType(ApiCommand::Value command)
{
    std::type_index type = typeOf<void>();
    visitCommandParams(command, [&](auto tag) { type = typeOf<typename decltype(tag)::type>(); });
    return type;
}

} // namespace

TEST(CommandParams, Dispatch)
{
    const struct { ApiCommand::Value command; std::type_index type; } cases[] = {
        {ApiCommand::removeResource, typeOf<ApiIdData>()},
        {ApiCommand::forcePrimaryTimeServer, typeOf<ApiIdData>()},
        {ApiCommand::removeResources, typeOf<std::vector<ApiIdData>>()},
        {ApiCommand::removeStorages, typeOf<std::vector<ApiIdData>>()},
        {ApiCommand::getCameras, typeOf<void>()},
        {ApiCommand::testConnection, typeOf<void>()},
        {ApiCommand::NotDefined, typeOf<void>()},
        {ApiCommand::Value(207), typeOf<void>()},
    };
    for (const auto& c: cases)
    {
        EXPECT_EQ(paramsType(c.command), c.type) << ApiCommand::toString(c.command).toStdString();
        TypeRecorder recorder;
        EXPECT_EQ(visitCommandParams(c.command, recorder), c.type != typeOf<void>());
        EXPECT_EQ(recorder.type, c.type);
    }
}

TEST(CommandParams, EveryEntryIsANamedCommand)
{
    int entries = 0;
    forEachCommandParams([&](ApiCommand::Value command, auto tag)
    {
        ++entries;
        EXPECT_FALSE(ApiCommand::toString(command).startsWith("unknown")) << command;
        EXPECT_EQ(paramsType(command), typeOf<typename decltype(tag)::type>());
    });
    EXPECT_GT(entries, 0);
}
