/*
 * Picks a nearest-rank sample by partial ordering; median is the 0.5 case.
 */
#include "stats.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace bench {

double percentile(std::vector<double> samples, double p) {
    if (samples.empty())
        return 0;
    // Adding 0.5 rounds to nearest: four samples at p 0.5 give index 2.
    const auto rank = static_cast<std::size_t>(p * double(samples.size() - 1) + 0.5);
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(rank), samples.end());
    return samples[rank];
}

double median(std::vector<double> samples) {
    return percentile(std::move(samples), 0.5);
}

}  // namespace bench
