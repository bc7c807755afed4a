// The percentile rule every bench table uses: the value at rank share * count (nearest
// rank, the last value for share 1) of values sorted ascending; 0 when there are none.
// Pure; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

template<class T>
double benchPercentile(const std::vector<T>& sorted, double share)
{
    if (sorted.empty())
        return 0;
    return double(sorted[std::min(sorted.size() - 1, size_t(share * double(sorted.size())))]);
}
