// The bench programs' command lines: "--name value" pairs, each bound to a number the
// program owns, read through one table per program. Pure; any thread.
#pragma once

#include <initializer_list>
#include <variant>

struct BenchOption
{
    const char* name;                   // "--seconds"
    std::variant<int*, double*> target; // what the value is written to
};

// False on an unknown name, a name without a value or a value that is not a number;
// targets of names not given keep their values.
bool parseBenchOptions(int argc, char** argv, std::initializer_list<BenchOption> options);
