// SPDX-License-Identifier: MIT
#include "client_typing.hpp"

#include "connection.hpp"
#include "process.hpp"

#include "lumotrace/connection.hpp"
#include "lumotrace/keymap.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbregistry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

using clock = std::chrono::steady_clock;

// Measures what typing through the client library costs and prints it as markdown tables with
// goals met or missed. measure_client gathers the figures in order: keymap start-up, the peak
// memory of a child process on a short and a long input, then typing rounds in which the library
// and a bare connection send the same text to a fresh server by turns. The helpers fill one
// client_figures, so equal indexes in its library and raw vectors belong to the same round.
// write_client_report only reads that struct and derives medians and per-round ratios from it.
double milliseconds_since(clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(clock::now() - from).count();
}

// User and system time of the calling thread so far.
double thread_cpu_seconds()
{
    // RUSAGE_THREAD leaves out the other threads of the process. The total counts from the
    // thread's start, so callers take one reading before and one after a run and subtract.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Takes its argument by value because sorting would otherwise reorder the caller's figures, whose
// index is the round number. An even count averages the middle two: {4, 1, 3, 2} sorts to 1, 2, 3,
// 4 and gives 2.5. An empty list gives 0, which the report relies on when a series holds nothing.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double largest(const std::vector<double>& values)
{
    // max_element returns end() for an empty vector, which must not be dereferenced.
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Prose on a US layout: letters, capitals, digits, punctuation, spaces and
// line ends, so one- and two-code messages as in real text.
std::string sample_text(std::size_t characters)
{
    // 82 characters with the line end. A request for 300 appends four copies (328) and cuts back
    // to 300, so the text may stop inside a line, here after "PACK MY B".
    const std::string line = "The quick brown fox jumps over the lazy dog; PACK MY BOX (5 dozen jugs) at 09:41!\n";
    std::string text;
    while (text.size() < characters)
        text += line;
    text.resize(characters);
    return text;
}

// Builds the keymap anew in each repeat, so one repeat adds one entry to all four vectors. The
// total is timed from outside the constructor; the three parts are the times that the keymap
// itself reports.
startup_figures measure_startup(const std::string& layout, int repeats)
{
    startup_figures s{layout, {}, {}, {}, {}};
    for (int i = 0; i < repeats; ++i) {
        auto start = clock::now();
        lumotrace::keymap map(lumotrace::keymap_names{layout, "", ""});
        s.total_ms.push_back(milliseconds_since(start));
        s.compile_ms.push_back(map.startup_times().compile_ms);
        s.reverse_table_ms.push_back(map.startup_times().reverse_table_ms);
        s.compose_ms.push_back(map.startup_times().compose_ms);
    }
    return s;
}

// Every layout/variant pair of evdev.xml, once each (every Nth with a
// sample), slowest first.
std::vector<layout_startup> every_layout_startup(std::size_t every)
{
    std::vector<lumotrace::keymap_names> pairs;
    rxkb_context* registry = rxkb_context_new(RXKB_CONTEXT_NO_FLAGS);
    // If the registry cannot be created or parsed, the loop is skipped and the list holds just the
    // us(intl) pair added below.
    if (registry && rxkb_context_parse(registry, "evdev"))
        for (rxkb_layout* l = rxkb_layout_first(registry); l; l = rxkb_layout_next(l)) {
            // The variant is null for a layout's plain form; a std::string must not be built from
            // null, so it becomes an empty string.
            const char* variant = rxkb_layout_get_variant(l);
            pairs.push_back({rxkb_layout_get_name(l), variant ? variant : "", ""});
        }
    rxkb_context_unref(registry);
    // Multi_key on AltGr: the Compose table's longest sequences in reach.
    pairs.push_back({"us", "intl", "compose:ralt"});
    std::vector<layout_startup> times;
    // The step is at least 1, since a step of 0 would never end the loop. With every = 50 the
    // indexes taken are 0, 50, 100 and so on.
    for (std::size_t i = 0; i < pairs.size(); i += std::max<std::size_t>(1, every)) {
        const auto& names = pairs[i];
        // Yields "de", "de(nodeadkeys)" or "us(intl) compose:ralt". measure_client splits this
        // text again to rebuild the names, so the two must change together.
        std::string name = names.variant.empty() ? names.layout : names.layout + "(" + names.variant + ")";
        if (!names.options.empty())
            name += " " + names.options;
        // A pair whose keymap cannot be built is left out of the result, so the report's pair
        // count covers only those that compiled.
        try {
            auto start = clock::now();
            lumotrace::keymap map(names);
            times.push_back({name, milliseconds_since(start)});
        } catch (const lumotrace::keymap_error&) {
        }
    }
    std::sort(times.begin(), times.end(), [](const auto& a, const auto& b) { return a.ms > b.ms; });
    return times;
}

// The process's VmHWM once it runs lumotrace-type; 0 before its exec
// and after its exit.
long type_peak_kib(pid_t pid)
{
    // If the process is already gone the stream fails to open, getline ends the loop at once and
    // the result is 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool typing = false;
    while (std::getline(status, line)) {
        // Between fork and exec the child still bears the benchmark's name, so the peak counts
        // only after a matching Name line, which comes before VmHWM in this file. The kernel cuts
        // the name to 15 characters; "lumotrace-type" has 14 and fits.
        if (line.rfind("Name:", 0) == 0)
            typing = line.find("lumotrace-type") != std::string::npos;
        if (typing && line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

// The peak resident memory of lumotrace-type --dry-run typing the input
// file (standard output to /dev/null), KiB. Read from /proc while it runs,
// since the child's ru_maxrss counts the benchmark's own memory before the
// exec.
long dry_run_peak_kib(const std::string& input)
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {LUMOTRACE_BENCH_TYPE, "--dry-run", "--layout", "us", nullptr};
    pid_t child;
    // posix_spawn returns the error number instead of setting errno. The file actions are needed
    // only during this call and are destroyed before the result is checked, so the throwing path
    // releases them too.
    const int error = posix_spawn(&child, LUMOTRACE_BENCH_TYPE, &files, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&files);
    if (error != 0)
        throw std::runtime_error("cannot start " LUMOTRACE_BENCH_TYPE);
    int status = 0;
    long peak = 0;
    pid_t done;
    // With WNOHANG, waitpid gives 0 while the child runs, its pid once it has ended and been
    // reaped, and -1 on an error. The loop samples about every half millisecond and keeps the
    // maximum, so a 0 read before the exec or after the exit does not lower the result.
    while ((done = waitpid(child, &status, WNOHANG)) == 0) {
        peak = std::max(peak, type_peak_kib(child));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Both an abnormal end and a non-zero exit status count as failure, because the peak of an
    // unfinished run would say nothing about the whole input.
    if (done != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(LUMOTRACE_BENCH_TYPE " --dry-run failed on " + input);
    return peak;
}

// Runs the dry run on two inputs so that the report can subtract the start-up peak from the long
// line's peak.
void measure_memory(const client_settings& settings, client_figures& f)
{
    const std::string directory = test::make_scratch_directory("lumotrace-bench-memory");
    const std::string small = std::string(directory) + "/small", line = std::string(directory) + "/line";
    // Start-up: a short line, and time to read the peak before the end.
    std::ofstream(small) << sample_text(20000) << '\n';
    std::string text = sample_text(settings.memory_line_bytes);
    // Line ends become spaces so that the whole text is one line. The count below adds the final
    // newline: 10485760 characters make 10485761 bytes.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::ofstream(line) << text << '\n';
    f.line_bytes = text.size() + 1;
    f.startup_peak_kib = dry_run_peak_kib(small);
    f.line_peak_kib = dry_run_peak_kib(line);
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so a failed clean-up does not
    // discard the measured figures.
    std::filesystem::remove_all(directory, ignored);
}

// Times map_text and type together and returns the seconds; map_text's share also goes into
// map_ms. The pauses are set to 0, and connecting happens before the clocks start, so neither a
// wait for the server nor the connection set-up counts.
double library_run(const target_process& target, const lumotrace::keymap& map, const std::string& text,
                   client_figures& f)
{
    lumotrace::typing_options unpaced;
    unpaced.wait_after_connect = std::chrono::milliseconds(0);
    unpaced.linger = std::chrono::milliseconds(0);
    unpaced.delay = std::chrono::milliseconds(0);
    // The library connects once; this one retries until the server listens.
    connection(target.socket_path()).round_trip(lumotrace::to_json({}));
    lumotrace::connection keyboard(target.socket_path(), unpaced);
    double cpu = thread_cpu_seconds();
    auto start = clock::now();
    const lumotrace::key_messages messages = map.map_text(text);
    f.map_ms.push_back(milliseconds_since(start));
    keyboard.type(messages);
    // The wall time is read before the CPU time, so the getrusage call stays out of the returned
    // seconds.
    double seconds = milliseconds_since(start) / 1e3;
    f.library_cpu_seconds.push_back(thread_cpu_seconds() - cpu);
    return seconds;
}

// The counterpart of library_run: the datagrams are already serialized, so the timed span holds
// only sending, waiting for the echo and comparing it. Each echo must arrive before the next
// datagram goes out.
double raw_run(const target_process& target, const std::vector<std::string>& datagrams, client_figures& f)
{
    connection raw(target.socket_path());
    double cpu = thread_cpu_seconds();
    auto start = clock::now();
    for (const std::string& d : datagrams)
        raw.round_trip(d);
    double seconds = milliseconds_since(start) / 1e3;
    f.raw_cpu_seconds.push_back(thread_cpu_seconds() - cpu);
    return seconds;
}

} // namespace

client_figures measure_client(const server_paths& paths, const client_settings& settings)
{
    client_figures f;
    std::cerr << "client: keymap start-up\n";
    for (const char* layout : {"us", "de", "fr"})
        f.startups.push_back(measure_startup(layout, settings.startup_repeats));
    std::cerr << "client: start-up of every layout\n";
    f.every_layout = every_layout_startup(settings.layout_sample);
    // A noisy moment makes one pair slow: the slowest five again.
    for (std::size_t i = 0; i < f.every_layout.size() && i < 5; ++i) {
        const std::string& name = f.every_layout[i].layout;
        // npos is the largest size_t, so min picks whichever delimiter exists, or the whole name
        // if neither does. For "us(intl) compose:ralt" the parenthesis is at 2 and the space at 8:
        // layout "us", variant the 4 characters from 3, options from 9.
        const std::size_t paren = name.find('('), space = name.find(' ');
        lumotrace::keymap_names names{name.substr(0, std::min(paren, space)), "", ""};
        if (paren != std::string::npos)
            names.variant = name.substr(paren + 1, name.find(')') - paren - 1);
        if (space != std::string::npos)
            names.options = name.substr(space + 1);
        std::vector<double> ms;
        for (int r = 0; r < settings.startup_repeats; ++r) {
            auto start = clock::now();
            lumotrace::keymap map(names);
            ms.push_back(milliseconds_since(start));
        }
        f.slowest.push_back({name, median(ms)});
    }
    // The medians can rank differently from the single runs, and the report takes the first entry
    // as the slowest.
    std::sort(f.slowest.begin(), f.slowest.end(), [](const auto& a, const auto& b) { return a.ms > b.ms; });
    std::cerr << "client: memory of lumotrace-type --dry-run for a line of " << settings.memory_line_bytes
              << " bytes\n";
    measure_memory(settings, f);

    // Built once and shared by the rounds, so that keymap start-up stays out of the typing times.
    const lumotrace::keymap map(lumotrace::keymap_names{"us", "", ""});
    const std::string text = sample_text(settings.characters);
    std::vector<std::string> datagrams;
    for (const auto& message : map.map_text(text))
        datagrams.push_back(lumotrace::to_json(message));
    f.characters = text.size();
    f.messages = datagrams.size();

    std::cerr << "client: " << f.characters << " characters at --delay 0, library and minimal client\n";
    for (int round = 0; round < settings.rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            // Round 0 runs the raw side first, round 1 the library, and so on, so a steady drift
            // of the machine does not favour one side. Both sides run once in a round, which keeps
            // the two result vectors aligned.
            bool raw_side = (side == 0) == (round % 2 == 0);
            target_process target = target_process::server(paths);
            if (raw_side)
                f.raw_seconds.push_back(raw_run(target, datagrams, f));
            else
                f.library_seconds.push_back(library_run(target, map, text, f));
        }
    }
    return f;
}

void write_client_report(std::ostream& out, const client_figures& f)
{
    // Dividing within a round and then taking the median cancels slowness that hits both sides of
    // that round; a ratio of two separate medians would not.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < f.library_seconds.size() && i < f.raw_seconds.size(); ++i)
        ratios.push_back(f.library_seconds[i] / f.raw_seconds[i]);
    double ratio = median(ratios);
    double slowest_startup = 0;
    for (const auto& s : f.startups)
        slowest_startup = std::max(slowest_startup, median(s.total_ms));

    out << "\n### Client: goals\n\n| goal | measured | |\n|---|---|---|\n";
    out << "| keymap start-up (median, slowest layout) < 50 ms | " << fixed(slowest_startup, 1) << " ms | "
        << (slowest_startup < 50 ? "met" : "**not met**") << " |\n";
    const double slowest_layout = f.slowest.empty() ? 0 : f.slowest.front().ms;
    out << "| keymap start-up, every layout of evdev.xml (slowest, median of " << f.slowest.size()
        << " slowest again) < 50 ms | " << fixed(slowest_layout, 1) << " ms ("
        << (f.slowest.empty() ? "" : f.slowest.front().layout) << ") | "
        << (slowest_layout < 50 ? "met" : "**not met**") << " |\n";
    // The peaks are in KiB, hence the factor 1024: 10240 KiB above start-up for 10485761 bytes
    // gives about 1.0. Without a measured line the figure is 0.
    const double per_byte =
        f.line_bytes ? static_cast<double>(f.line_peak_kib - f.startup_peak_kib) * 1024 / static_cast<double>(f.line_bytes)
                     : 0;
    out << "| one line of " << f.line_bytes << " bytes, --dry-run: peak resident memory above start-up <= 16 bytes "
        << "per input byte | " << fixed(per_byte, 1) << " | " << (per_byte <= 16 ? "met" : "**not met**") << " |\n";
    // A ratio of 0 means that no round was measured, so it must not count as met.
    out << "| " << f.characters << " characters at --delay 0: library time <= 1.10 x the minimal client's | "
        << fixed(ratio, 3) << " | " << (ratio > 0 && ratio <= 1.10 ? "met" : "**not met**") << " |\n";

    out << "\n### Client: keymap start-up, ms (median / largest of " << (f.startups.empty() ? 0 : f.startups[0].total_ms.size())
        << ")\n\n| layout | constructor | compile | reverse table | Compose |\n|---|---:|---:|---:|---:|\n";
    for (const auto& s : f.startups)
        out << "| " << s.layout << " | " << fixed(median(s.total_ms), 2) << " / " << fixed(largest(s.total_ms), 2)
            << " | " << fixed(median(s.compile_ms), 2) << " / " << fixed(largest(s.compile_ms), 2) << " | "
            << fixed(median(s.reverse_table_ms), 2) << " / " << fixed(largest(s.reverse_table_ms), 2) << " | "
            << fixed(median(s.compose_ms), 2) << " / " << fixed(largest(s.compose_ms), 2) << " |\n";

    out << "\n### Client: start-up of every layout/variant pair, ms (" << f.every_layout.size()
        << " pairs, once each)\n\n| | ms |\n|---|---:|\n";
    // The list is sorted slowest first, so the middle entry is the median. An even count takes the
    // faster of the middle two: index 2 of 4.
    if (!f.every_layout.empty())
        out << "| median | " << fixed(f.every_layout[f.every_layout.size() / 2].ms, 1) << " |\n";
    // The repeat count is read from the first start-up series, because both measurements use
    // startup_repeats.
    for (const auto& s : f.slowest)
        out << "| " << s.layout << " (median of " << (f.startups.empty() ? 0 : f.startups[0].total_ms.size())
            << " again) | " << fixed(s.ms, 1) << " |\n";

    out << "\n### Client: memory, lumotrace-type --dry-run, one line on standard input\n\n"
        << "| input | peak resident KiB |\n|---|---:|\n"
        << "| short lines, 20000 bytes (start-up) | " << f.startup_peak_kib << " |\n"
        << "| " << f.line_bytes << " bytes | " << f.line_peak_kib << " |\n"
        << "| bytes per input byte above start-up | " << fixed(per_byte, 1) << " |\n";

    double raw = median(f.raw_seconds);
    double library = median(f.library_seconds);
    auto rate = [&](double seconds) { return seconds > 0 ? static_cast<double>(f.characters) / seconds : 0; };
    // Median seconds of a run spread over its messages: 0.05 s for 10000 messages is 5 us.
    auto cpu_us = [&](const std::vector<double>& seconds) {
        return f.messages ? median(seconds) * 1e6 / static_cast<double>(f.messages) : 0;
    };
    std::vector<double> cpu_ratios;
    // A raw run too short for the CPU clock can read 0; such a round is skipped instead of
    // dividing by it.
    for (std::size_t i = 0; i < f.library_cpu_seconds.size() && i < f.raw_cpu_seconds.size(); ++i)
        if (f.raw_cpu_seconds[i] > 0)
            cpu_ratios.push_back(f.library_cpu_seconds[i] / f.raw_cpu_seconds[i]);
    out << "\n### Client: typing " << f.characters << " characters (" << f.messages
        << " key messages, us) at --delay 0, " << f.raw_seconds.size()
        << " rounds\n\n| | seconds (median) | characters/s | ratio | client CPU us per message | ratio |\n"
           "|---|---:|---:|---:|---:|---:|\n"
        << "| minimal client (precomputed datagrams, send and receive) | " << fixed(raw, 3) << " | "
        << fixed(rate(raw), 0) << " | 1 | " << fixed(cpu_us(f.raw_cpu_seconds), 2) << " | 1 |\n"
        << "| library (map_text, then connection::type) | " << fixed(library, 3) << " | " << fixed(rate(library), 0)
        << " | " << fixed(ratio, 3) << " | " << fixed(cpu_us(f.library_cpu_seconds), 2) << " | "
        << fixed(median(cpu_ratios), 3) << " |\n"
        << "| of which map_text | " << fixed(median(f.map_ms) / 1e3, 4) << " | | | | |\n";
}

} // namespace bench
