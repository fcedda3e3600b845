#pragma once
// The median and range of a benchmark's rounds, shared by the plain benchmark programs.
#include <algorithm>
#include <cstddef>
#include <vector>

struct Summary {
    double median, min, max;
};

inline Summary summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}
