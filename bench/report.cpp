// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace bench {

namespace {

// Renders collected benchmark figures as markdown tables with met or not met goals, and as plain
// columns for plotting. write_report runs the sections in a fixed order, and each section reduces
// its runs through the small helpers at the top. Absolute columns come from samples pooled over a
// side's runs, while ratio cells come from paired_runs::ratio, the median of per-round quotients,
// so a ratio need not equal the quotient of the two numbers printed beside it. The figures are
// only read, and configurations that were not measured leave out their rows or sections.
std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A plain function, so that its address can be passed to ratio as the figure to compare; p99_of
// and rate_of serve the same way.
double median_of(const samples& s)
{
    return s.median_us();
}
double p99_of(const samples& s)
{
    return s.p99_us();
}
double rate_of(const samples& s)
{
    return s.per_second();
}

// paired_runs::ratio returns 0 when no round has a floor figure above zero, so 0 is shown as a
// dash and not as a measured ratio.
std::string ratio(const paired_runs& runs, double (*figure)(const samples&))
{
    double r = runs.ratio(figure);
    return r > 0 ? fixed(r, 2) : "-";
}

// Returns the first match as a pointer into f.round_trips, valid only while that vector is left
// unchanged, or null when the combination was not measured. Callers test for null.
const round_trip_figures* find(const figures& f, std::size_t codes, std::size_t clients)
{
    for (const auto& r : f.round_trips)
        if (r.codes == codes && r.clients == clients)
            return &r;
    return nullptr;
}

std::size_t largest_codes(const figures& f)
{
    std::size_t largest = 0;
    for (const auto& r : f.round_trips)
        largest = std::max(largest, r.codes);
    return largest;
}

// Time per code beyond a one-code message, from the medians.
double marginal_us(double at_n, double at_one, std::size_t n)
{
    // With a median of 10 us at N = 1 and 25 us at N = 16 this gives (25 - 10) / 15 = 1 us per
    // further code. The guard also keeps n - 1 from being zero, or wrapping around for n = 0.
    return n > 1 ? (at_n - at_one) / static_cast<double>(n - 1) : 0;
}

// Takes its values by copy because it sorts them.
long median_kib(std::vector<long> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // For an even count this is the upper of the two middle values, not their mean: 10, 20, 30, 40
    // gives 30.
    return values[values.size() / 2];
}

struct memory_medians {
    long zero, first, second;
};

// The three medians are taken independently, so they may stem from different runs.
memory_medians medians(const std::vector<memory_result>& runs)
{
    std::vector<long> zero, first, second;
    for (const auto& r : runs) {
        zero.push_back(r.kib_at_zero);
        first.push_back(r.kib_at_first);
        second.push_back(r.kib_at_second);
    }
    return {median_kib(zero), median_kib(first), median_kib(second)};
}

// Growth over the process's own memory without connections, spread over the connections: from 2000
// to 10000 KiB with 1000 connections is 8 KiB each. The subtraction is signed, so a process that
// shrank gives a negative figure.
double per_connection(long at, long at_zero, std::size_t count)
{
    return count ? static_cast<double>(at - at_zero) / static_cast<double>(count) : 0;
}

void goal(std::ostream& out, const std::string& what, const std::string& measured, bool met)
{
    out << "| " << what << " | " << measured << " | " << (met ? "met" : "**not met**") << " |\n";
}

void write_goals(std::ostream& out, const figures& f)
{
    out << "| goal | measured | |\n|---|---|---|\n";
    if (const auto* r = find(f, 2, 1)) {
        double rate = r->measured.ratio(rate_of);
        // The goal is decided on the unrounded ratio and only the text is rounded, so 0.848 is
        // printed as 0.85 and still counts as not met.
        goal(out, "1 client, N = 2: throughput >= 0.85 of the floor", fixed(rate, 2), rate >= 0.85);
        double p99 = r->measured.ratio(p99_of);
        goal(out, "1 client, N = 2: p99 round trip <= 1.5 x the floor", fixed(p99, 2), p99 <= 1.5);
    }
    if (const auto* r = find(f, 256, 1)) {
        double rate = r->measured.ratio(rate_of);
        goal(out, "1 client, N = 256: throughput >= 0.7 of the floor", fixed(rate, 2), rate >= 0.7);
    }
    std::size_t largest = largest_codes(f);
    const auto* one = find(f, 1, 1);
    const auto* sixteen = find(f, 16, 1);
    const auto* most = find(f, largest, 1);
    // Needs three separate measurements with one client. A largest N of 16 or less would compare
    // the N = 16 figure with itself or with a smaller one.
    if (one && sixteen && most && largest > 16) {
        double at_one = one->measured.server().median_us();
        double at_16 = marginal_us(sixteen->measured.server().median_us(), at_one, 16);
        double at_most = marginal_us(most->measured.server().median_us(), at_one, largest);
        // If the medians are 10 us at N = 1, 25 us at N = 16 and 392.5 us at N = 256, the costs
        // are 1 and 1.5 us per code and the growth is 1.5. A cost at N = 16 that is not positive
        // leaves growth at 0, which the test below reports as not met.
        double growth = at_16 > 0 ? at_most / at_16 : 0;
        goal(out,
             "time per code at N = " + std::to_string(largest) + " <= 2 x time per code at N = 16 (beyond N = 1)",
             fixed(at_most, 3) + " vs " + fixed(at_16, 3) + " us: " + fixed(growth, 2) + " x",
             growth > 0 && growth <= 2);
    }
    if (!f.memory.server.empty()) {
        memory_medians m = medians(f.memory.server);
        double kib = per_connection(m.second, m.zero, f.memory.second);
        goal(out, "resident memory per idle connection at " + std::to_string(f.memory.second) + " <= 16 KiB",
             fixed(kib, 1) + " KiB", kib <= 16);
    }
}

void write_round_trips(std::ostream& out, const figures& f)
{
    out << "| N | clients | bytes | median floor / server us | ratio | p99 floor / server us | ratio | "
           "msg/s floor / server | ratio |\n"
           "|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& r : f.round_trips) {
        // Pooled once per row, because each call of floor() or server() copies the samples of all
        // runs.
        samples fl = r.measured.floor();
        samples sv = r.measured.server();
        out << "| " << r.codes << " | " << r.clients << " | " << r.bytes << " | " << fixed(fl.median_us(), 1)
            << " / " << fixed(sv.median_us(), 1) << " | " << ratio(r.measured, median_of) << " | "
            << fixed(fl.p99_us(), 1) << " / " << fixed(sv.p99_us(), 1) << " | " << ratio(r.measured, p99_of)
            << " | " << fixed(fl.per_second(), 0) << " / " << fixed(sv.per_second(), 0) << " | "
            << ratio(r.measured, rate_of) << " |\n";
    }
}

void write_per_code(std::ostream& out, const figures& f)
{
    // The baseline of the right-hand column. Without it the function returns before the table
    // header is written.
    const auto* one = find(f, 1, 1);
    if (!one)
        return;
    out << "| N | us per code floor / server (median / N) | us per code beyond N = 1, floor / server |\n"
           "|---:|---:|---:|\n";
    for (const auto& r : f.round_trips) {
        // N = 1 is the baseline itself, and rows with several clients would mix queueing between
        // clients into the cost per code.
        if (r.clients != 1 || r.codes < 2)
            continue;
        double n = static_cast<double>(r.codes);
        double fl = r.measured.floor().median_us();
        double sv = r.measured.server().median_us();
        out << "| " << r.codes << " | " << fixed(fl / n, 3) << " / " << fixed(sv / n, 3) << " | "
            << fixed(marginal_us(fl, one->measured.floor().median_us(), r.codes), 3) << " / "
            << fixed(marginal_us(sv, one->measured.server().median_us(), r.codes), 3) << " |\n";
    }
}

void write_connects(std::ostream& out, const figures& f)
{
    const connect_figures& c = f.connects;
    out << "| connect to first echo | median floor / server us | ratio | p99 floor / server us | ratio |\n"
           "|---|---:|---:|---:|---:|\n";
    // One row shape for three kinds of sample: a lone connection, each connection within a burst,
    // and a burst as a whole.
    auto row = [&out](const std::string& name, const paired_runs& p) {
        samples fl = p.floor();
        samples sv = p.server();
        out << "| " << name << " | " << fixed(fl.median_us(), 1) << " / " << fixed(sv.median_us(), 1) << " | "
            << ratio(p, median_of) << " | " << fixed(fl.p99_us(), 1) << " / " << fixed(sv.p99_us(), 1) << " | "
            << ratio(p, p99_of) << " |\n";
    };
    std::string burst = std::to_string(c.burst_size);
    row("1 connection", c.single);
    row("each of " + burst + " opened back to back", c.burst_per_connection);
    row("all " + burst + " (first connect to last echo)", c.burst_whole);
}

void write_memory(std::ostream& out, const figures& f)
{
    const memory_figures& m = f.memory;
    memory_medians fl = medians(m.floor);
    memory_medians sv = medians(m.server);
    std::string first = std::to_string(m.first);
    std::string second = std::to_string(m.second);
    out << "| resident memory | floor | server |\n|---|---:|---:|\n"
        << "| 0 connections, KiB | " << fl.zero << " | " << sv.zero << " |\n"
        << "| " << first << " idle connections, KiB | " << fl.first << " | " << sv.first << " |\n"
        << "| " << second << " idle connections, KiB | " << fl.second << " | " << sv.second << " |\n"
        << "| KiB per connection at " << first << " | " << fixed(per_connection(fl.first, fl.zero, m.first), 1)
        << " | " << fixed(per_connection(sv.first, sv.zero, m.first), 1) << " |\n"
        << "| KiB per connection at " << second << " | " << fixed(per_connection(fl.second, fl.zero, m.second), 1)
        << " | " << fixed(per_connection(sv.second, sv.zero, m.second), 1) << " |\n";
}

} // namespace

void write_report(std::ostream& out, const figures& f)
{
    out << "Machine: " << f.machine << "\n\n";
    out << "### Goals\n\n";
    write_goals(out, f);
    out << "\n### Round trips (ratio: server / floor)\n\n";
    write_round_trips(out, f);
    out << "\n### Cost per code, 1 client\n\n";
    write_per_code(out, f);
    // The section depends on the server's runs alone, so a benchmark run without connect
    // measurements prints no empty table.
    if (!f.connects.single.server_runs.empty()) {
        out << "\n### Connecting (keyboard creation included)\n\n";
        write_connects(out, f);
    }
    if (!f.memory.server.empty()) {
        out << "\n### Idle connections\n\n";
        write_memory(out, f);
    }
}

void write_plot_data(std::ostream& by_codes, std::ostream& by_clients, const figures& f)
{
    auto row = [](std::ostream& out, std::size_t x, const round_trip_figures& r) {
        samples fl = r.measured.floor();
        samples sv = r.measured.server();
        out << x << " " << fl.median_us() << " " << sv.median_us() << " " << fl.p99_us() << " " << sv.p99_us()
            << " " << fl.per_second() << " " << sv.per_second() << "\n";
    };
    // Distinct values in order of first appearance. Blocks, and the points within a block,
    // therefore follow the order of f.round_trips and are not sorted by x.
    std::vector<std::size_t> clients, codes;
    for (const auto& r : f.round_trips) {
        if (std::find(clients.begin(), clients.end(), r.clients) == clients.end())
            clients.push_back(r.clients);
        if (std::find(codes.begin(), codes.end(), r.codes) == codes.end())
            codes.push_back(r.codes);
    }
    by_codes << "# x=N; floor/server median, floor/server p99 (us); floor/server msg/s\n";
    for (std::size_t c : clients) {
        by_codes << "# clients " << c << "\n";
        for (const auto& r : f.round_trips)
            if (r.clients == c)
                row(by_codes, r.codes, r);
        by_codes << "\n\n";
    }
    // The same measurements grouped the other way round, so each configuration appears once in
    // either stream.
    by_clients << "# x=clients; floor/server median, floor/server p99 (us); floor/server msg/s\n";
    for (std::size_t n : codes) {
        by_clients << "# N " << n << "\n";
        for (const auto& r : f.round_trips)
            if (r.codes == n)
                row(by_clients, r.clients, r);
        by_clients << "\n\n";
    }
}

} // namespace bench
