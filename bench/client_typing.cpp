// SPDX-License-Identifier: MIT
#include "client_typing.hpp"

#include "connection.hpp"

#include "lumotrace/connection.hpp"
#include "lumotrace/keymap.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

namespace bench {

namespace {

using clock = std::chrono::steady_clock;

double milliseconds_since(clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(clock::now() - from).count();
}

// User and system time of the calling thread so far.
double thread_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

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
    const std::string line = "The quick brown fox jumps over the lazy dog; PACK MY BOX (5 dozen jugs) at 09:41!\n";
    std::string text;
    while (text.size() < characters)
        text += line;
    text.resize(characters);
    return text;
}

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
    std::vector<lumotrace::key_message> messages = map.map_text(text);
    f.map_ms.push_back(milliseconds_since(start));
    keyboard.type(messages);
    double seconds = milliseconds_since(start) / 1e3;
    f.library_cpu_seconds.push_back(thread_cpu_seconds() - cpu);
    return seconds;
}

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
    out << "| " << f.characters << " characters at --delay 0: library time <= 1.10 x the minimal client's | "
        << fixed(ratio, 3) << " | " << (ratio > 0 && ratio <= 1.10 ? "met" : "**not met**") << " |\n";

    out << "\n### Client: keymap start-up, ms (median / largest of " << (f.startups.empty() ? 0 : f.startups[0].total_ms.size())
        << ")\n\n| layout | constructor | compile | reverse table | Compose |\n|---|---:|---:|---:|---:|\n";
    for (const auto& s : f.startups)
        out << "| " << s.layout << " | " << fixed(median(s.total_ms), 2) << " / " << fixed(largest(s.total_ms), 2)
            << " | " << fixed(median(s.compile_ms), 2) << " / " << fixed(largest(s.compile_ms), 2) << " | "
            << fixed(median(s.reverse_table_ms), 2) << " / " << fixed(largest(s.reverse_table_ms), 2) << " | "
            << fixed(median(s.compose_ms), 2) << " / " << fixed(largest(s.compose_ms), 2) << " |\n";

    double raw = median(f.raw_seconds);
    double library = median(f.library_seconds);
    auto rate = [&](double seconds) { return seconds > 0 ? static_cast<double>(f.characters) / seconds : 0; };
    auto cpu_us = [&](const std::vector<double>& seconds) {
        return f.messages ? median(seconds) * 1e6 / static_cast<double>(f.messages) : 0;
    };
    std::vector<double> cpu_ratios;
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
