/*
 * Formats benchmark figures as text and prints them as tab-separated rows, one per call.
 */
#include "bench_row.h"

#include <cmath>
#include <cstdio>

void printBenchRow(const std::string& name, const std::string& ours,
    const std::string& reference, double ratio, const std::string& target)
{
    char ratioText[32] = "n/a";
    // A negative, infinite or NaN ratio leaves the "n/a" in place.
    if (ratio >= 0 && std::isfinite(ratio))
        std::snprintf(ratioText, sizeof(ratioText), "%.2fx", ratio);
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\n", name.c_str(), ours.c_str(), reference.c_str(),
        ratioText, target.c_str());
    std::fflush(stdout);
}

std::string benchRate(double perSecond)
{
    const long long whole = std::llround(perSecond);
    // The sign is kept apart so that no comma lands right after it: -123456 is grouped as 123,456
    // and then gets its minus back.
    std::string digits = std::to_string(whole < 0 ? -whole : whole);
    for (int at = int(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(size_t(at), ",");
    return (whole < 0 ? "-" : "") + digits + "/s";
}

std::string benchMillis(double millis)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f ms", millis);
    return text;
}
