// Order statistics over a figure's samples.
#pragma once

#include <vector>

namespace bench {

// The sample at rank p (0 to 1) of the sorted samples; 0 for none.
double percentile(std::vector<double> samples, double p);

double median(std::vector<double> samples);

}  // namespace bench
