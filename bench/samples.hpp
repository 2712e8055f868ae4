// Round-trip samples and what the report takes from them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench {

struct samples {
    std::vector<std::int64_t> nanoseconds; // one per message
    double seconds = 0;                    // wall time over which they were taken

    void add(const samples& other)
    {
        nanoseconds.insert(nanoseconds.end(), other.nanoseconds.begin(), other.nanoseconds.end());
        seconds += other.seconds;
    }

    // The q-quantile (0..1) by nearest rank, in microseconds.
    double quantile_us(double q) const
    {
        if (nanoseconds.empty())
            return 0;
        std::vector<std::int64_t> sorted = nanoseconds;
        std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank), sorted.end());
        return static_cast<double>(sorted[rank]) / 1e3;
    }
    double median_us() const { return quantile_us(0.5); }
    double p99_us() const { return quantile_us(0.99); }
    double per_second() const { return seconds > 0 ? static_cast<double>(nanoseconds.size()) / seconds : 0; }
};

} // namespace bench
