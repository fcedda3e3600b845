#pragma once
// The rounds of a benchmark and their median and range, shared by the benchmark programs.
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

// `rounds` rounds of the product and the baseline, alternating which goes first (the product
// in even rounds), so that load from other programs hits both alike.
template <typename Product, typename Baseline>
void alternate(int rounds, Product product, Baseline baseline) {
    for (int i = 0; i < rounds; ++i) {
        if (i % 2) {
            baseline();
            product();
        } else {
            product();
            baseline();
        }
    }
}
