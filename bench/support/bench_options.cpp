/*
 * Walks the command line two arguments at a time, finds each name in the caller's table and lets
 * the target's type choose the integer or floating-point parser.
 */
#include "bench_options.h"

#include <cstdlib>
#include <cstring>

namespace {

bool store(const char* text, int* target)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    *target = int(value);
    // Something must be read and nothing left over: "20" passes, "2.5" stops at the point and
    // fails for an int.
    return end != text && *end == '\0';
}

bool store(const char* text, double* target)
{
    char* end = nullptr;
    *target = std::strtod(text, &end);
    return end != text && *end == '\0';
}

} // namespace

bool parseBenchOptions(int argc, char** argv, std::initializer_list<BenchOption> options)
{
    for (int i = 1; i < argc; i += 2)
    {
        if (i + 1 >= argc)
            return false;
        const BenchOption* option = nullptr;
        for (const BenchOption& candidate: options)
        {
            if (std::strcmp(candidate.name, argv[i]) == 0)
                option = &candidate;
        }
        if (!option || !std::visit([&](auto* target) { return store(argv[i + 1], target); }, option->target))
            return false;
    }
    return true;
}
