// One row of the speed table that bench/speed_table.sh gathers from every bench program:
// a line "ROW<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>target" on standard output,
// beside the program's own table. `ours` and `reference` are figures with their units
// ("6,258/s", "1.9 ms"); `ratio` is ours against the reference, written so that the
// target reads the same way (">= 1.5x", "<= 1.3x"). Pure; any thread (one line per call,
// flushed).
#pragma once

#include <string>

// A ratio of -1 (nothing to compare, e.g. a phase that failed) prints as "n/a".
void printBenchRow(const std::string& name, const std::string& ours,
    const std::string& reference, double ratio, const std::string& target);

// Figures for the row: "12,345/s", "1.93 ms".
std::string benchRate(double perSecond);
std::string benchMillis(double millis);
