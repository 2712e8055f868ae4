// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <cstdio>
#include <cstdlib>

namespace lumotrace::command {

namespace {

// Builds the lines of the verbose report as strings and leaves the printing to the caller. The
// keymap line is joined from pieces that pair a value with its source, the socket line tells which
// setting the path came from, and the totals line joins counts to singular or plural nouns. No
// state is kept between calls, so the order of calls does not matter.
std::string named(const char* what, const std::string& value, const std::string& source)
{
    if (value.empty())
        return std::string(what) + " none";
    return std::string(what) + " " + value + " (from " + source + ")";
}

std::string counted(std::size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string keymap_report(const keymap_origin& origin, const keymap_choice* choice)
{
    std::string report = "keymap: ";
    if (origin.layout.empty()) {
        report += "as " + origin.source + " has it";
    } else {
        // The variant and options may have another source than the layout; a null choice credits
        // all three to the origin.
        const std::string& variant_source = choice ? choice->variant_source : origin.source;
        const std::string& options_source = choice ? choice->options_source : origin.source;
        report += "rules " + origin.rules + ", model " + origin.model + ", " +
                  named("layout", origin.layout, origin.source) + ", " +
                  named("variant", origin.variant, variant_source) + ", " +
                  named("options", origin.options, options_source);
    }
    // Groups count from 0 but are shown from 1: group 1 of 2 gives "; group 2 of 2".
    if (origin.groups > 1)
        report += "; group " + std::to_string(origin.group + 1) + " of " + std::to_string(origin.groups) +
                  (origin.group_name.empty() ? "" : " (" + origin.group_name + ")");
    return report;
}

std::string socket_report(const command_line& line)
{
    if (line.dry_run)
        return "socket: none (dry run)";
    const std::string path = socket_path_for(line);
    if (line.socket_path)
        return "socket: " + path + " (from --socket)";
    // This repeats the order of precedence for the label only, so it must agree with how
    // socket_path_for picks the path. An empty variable counts as unset.
    const char* environment = std::getenv("LUMOTRACE_SOCKET");
    if (environment && *environment)
        return "socket: " + path + " (from LUMOTRACE_SOCKET)";
    return "socket: " + path + " (the service's)";
}

std::string totals_report(const typing_totals& totals, bool dry_run, double seconds)
{
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    return std::string(dry_run ? "printed " : "typed ") + counted(totals.characters, "character", "characters") +
           " and " + counted(totals.chords, "chord", "chords") + ": " +
           counted(totals.messages, "key message", "key messages") + ", " +
           counted(totals.events, "event", "events") + " in " + time;
}

std::size_t character_count(const std::string& utf8)
{
    // Continuation bytes belong to the character before them.
    std::size_t count = 0;
    // "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, so the result is 1.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80)
            ++count;
    return count;
}

} // namespace lumotrace::command
