// SPDX-License-Identifier: MIT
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

// The runs of one measurement, the floor's and the server's in turns: run i
// of each side belongs to round i, taken one right after the other.
struct paired_runs {
    std::vector<samples> floor_runs;
    std::vector<samples> server_runs;

    samples floor() const { return pooled(floor_runs); }
    samples server() const { return pooled(server_runs); }

    // The median over the rounds of server / floor for one figure: a noisy
    // moment spoils one round, not the ratio.
    template <typename Figure>
    double ratio(Figure figure) const
    {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < floor_runs.size() && i < server_runs.size(); ++i) {
            double below = figure(floor_runs[i]);
            if (below > 0)
                ratios.push_back(figure(server_runs[i]) / below);
        }
        if (ratios.empty())
            return 0;
        std::sort(ratios.begin(), ratios.end());
        std::size_t n = ratios.size();
        return n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    }

private:
    static samples pooled(const std::vector<samples>& runs)
    {
        samples all;
        for (const auto& r : runs)
            all.add(r);
        return all;
    }
};

} // namespace bench
