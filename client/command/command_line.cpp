// SPDX-License-Identifier: MIT
#include "command_line.hpp"

#include "lumotrace/desktop.hpp"

#include <getopt.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace lumotrace::command {

namespace {

// An hour: more is surely a mistake in the unit.
constexpr long longest_milliseconds = 3'600'000;

// Built from the constant so that the messages and the check in whole_milliseconds share one
// limit: it reads "milliseconds from 0 to 3600000".
const std::string milliseconds_range = "milliseconds from 0 to " + std::to_string(longest_milliseconds);

// The whole milliseconds that the value writes, if they are in the range.
std::optional<std::chrono::milliseconds> whole_milliseconds(const std::string& value)
{
    // Digits alone refuse a sign, a space or a unit ("-1", "5s"). The bound of seven, the length
    // of 3600000, keeps std::stol from overflowing, and also refuses "00000100", though its value
    // is 100.
    const bool digits =
        !value.empty() && value.size() <= 7 && value.find_first_not_of("0123456789") == std::string::npos;
    // Seven digits can still be too many milliseconds: "9999999" gets this far and is refused
    // here. The digits are tested first because std::stol throws on an empty or non-numeric
    // string.
    if (!digits || std::stol(value) > longest_milliseconds)
        return std::nullopt;
    return std::chrono::milliseconds(std::stol(value));
}

std::chrono::milliseconds milliseconds(const std::string& option, const std::string& value)
{
    if (const auto ms = whole_milliseconds(value))
        return *ms;
    throw usage_error(option + " takes " + milliseconds_range + ", not '" + value + "'");
}

// An empty result means auto here, not a wrong value. The empty result of whole_milliseconds
// therefore has to become an exception: passed on, "--delay 5s" would quietly count as auto.
std::optional<std::chrono::milliseconds> delay(const std::string& value)
{
    if (value == "auto")
        return std::nullopt;
    if (const auto ms = whole_milliseconds(value))
        return ms;
    throw usage_error("--delay takes auto or " + milliseconds_range + ", not '" + value + "'");
}

// MS, or fixed:MS for the blind wait.
void parse_wait(const std::string& value, typing_options& typing)
{
    const std::string fixed = "fixed:";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It is assigned either way, so a later "--wait 500" undoes an earlier "--wait fixed:250". A
    // bare "fixed:" leaves an empty number, which is refused below.
    typing.fixed_wait = value.rfind(fixed, 0) == 0;
    const auto ms = whole_milliseconds(typing.fixed_wait ? value.substr(fixed.size()) : value);
    if (!ms)
        throw usage_error("--wait takes " + milliseconds_range + ", or fixed: and those, not '" + value + "'");
    typing.wait_after_connect = *ms;
}

// The options without a short form get codes above any character.
enum long_only : int { variant = 256, options, wait, linger, list };

// The order of the first two matters: getopt_long looks for the '-' first and for the ':' right
// after it. A letter followed by ':' takes a value.
constexpr const char short_options[] =
    "-"  // operands come back in their place, as code 1
    ":"  // a missing value comes back as ':', unreported
    "hVvnl:s:k:f:d:";

// With a null third field, getopt_long returns the fourth, which is what the switch in
// parse_command_line compares. The row of nulls ends the table for getopt_long, and
// options_beginning skips it by its null name.
constexpr option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"layout", required_argument, nullptr, 'l'},
    {"socket", required_argument, nullptr, 's'},
    {"key", required_argument, nullptr, 'k'},
    {"file", required_argument, nullptr, 'f'},
    {"delay", required_argument, nullptr, 'd'},
    {"variant", required_argument, nullptr, variant},
    {"options", required_argument, nullptr, options},
    {"wait", required_argument, nullptr, wait},
    {"linger", required_argument, nullptr, linger},
    {"list", required_argument, nullptr, list},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for messages: the argument itself for a
// long one (without its value), else the letter.
std::string written_option(const char* argument, int code)
{
    // "--layout=de" gives "--layout". In a bundle such as "-nl" the argument holds several
    // letters, so the code picks the one meant: "-l".
    if (std::strncmp(argument, "--", 2) == 0)
        return std::string(argument, std::strcspn(argument, "="));
    return std::string("-") + static_cast<char>(code);
}

// The long options a shortened one could be, when more than one: "--verbose,
// --version"; empty otherwise.
std::string options_beginning(const std::string& written)
{
    if (written.rfind("--", 0) != 0)
        return {};
    std::string candidates;
    int count = 0;
    for (const option& o : long_options)
        if (o.name && std::string(o.name).rfind(written.substr(2), 0) == 0) {
            // The separator depends on the matches so far: "--li" gives "--linger, --list", in the
            // order of the table.
            candidates += (count++ ? ", --" : "--") + std::string(o.name);
        }
    return count > 1 ? candidates : "";
}

} // namespace

// Reads the arguments from left to right and throws usage_error at the first wrong one. Repeating
// an option replaces its value, while texts, chords and files add up in their order. Help, version
// and list return at once, so what follows them is not even checked.
command_line parse_command_line(int argc, const char* const argv[])
{
    command_line line;
    // getopt_long keeps its place in globals: start over, quietly.
    optind = 0;
    opterr = 0;
    // With "-" first, getopt_long neither permutes nor writes to argv.
    char* const* args = const_cast<char* const*>(argv);
    for (;;) {
        // Where this call starts, kept to tell below whether the option's value took an argument
        // of its own. For "-k Tab" as arguments 1 and 2, optind ends at 3 and the chord is
        // reported at 1; for "-kTab" it ends at 2 and the chord is at 1 as well.
        const int before = optind;
        const int code = getopt_long(argc, args, short_options, long_options, nullptr);
        if (code == -1)
            break;
        // The argument that held the option: the one before its value when
        // the value stood on its own.
        const int at = optarg && optarg == argv[optind - 1] && optind - 2 >= before ? optind - 2 : optind - 1;
        const std::string value = optarg ? optarg : "";
        switch (code) {
        case 1:
            // An operand has no option before it, so its index is simply optind - 1 and not the
            // one worked out above.
            if (value == "-")
                line.actions.push_back({action::kind::file, value, optind - 1});
            else
                line.actions.push_back({action::kind::text, value, optind - 1});
            break;
        case 'h':
            line.asked = command_line::request::help;
            return line;
        case 'V':
            line.asked = command_line::request::version;
            return line;
        case list:
            if (value != "layouts" && value != "variants" && value != "options" && value != "modifiers")
                throw usage_error("--list takes layouts, variants, options or modifiers, not '" + value + "'");
            line.asked = command_line::request::list;
            line.listed = value;
            // Returning here means that only a --layout standing before --list variants is seen by
            // it.
            return line;
        case 'v':
            line.verbose = true;
            break;
        case 'n':
            line.dry_run = true;
            break;
        case 'l':
            if (value.empty())
                throw usage_error("--layout needs a layout, e.g. us, or auto");
            line.layout = value;
            break;
        case 's':
            if (value.empty())
                throw usage_error("--socket needs a path");
            line.socket_path = value;
            break;
        case 'k':
            line.actions.push_back({action::kind::key, value, at});
            break;
        case 'f':
            if (value.empty())
                throw usage_error("--file needs a path, or - for standard input");
            line.actions.push_back({action::kind::file, value, at});
            break;
        case 'd':
            line.typing.delay = delay(value);
            break;
        case variant:
            // An empty value is kept, unlike for --layout: names_for sees that the option was
            // given and puts the empty variant in place of the environment's or the system's.
            line.variant = value;
            break;
        case options:
            line.options = value;
            break;
        case wait:
            parse_wait(value, line.typing);
            break;
        case linger:
            line.typing.linger = milliseconds("--linger", value);
            break;
        case ':':
            // The value can only be missing at the end of the line, so the last argument read is
            // the option itself.
            throw usage_error(written_option(argv[optind - 1], optopt) + " needs a value");
        default: {
            const char* written = argv[optind - 1];
            if (optopt && std::strncmp(written, "--", 2) == 0)
                throw usage_error(written_option(written, optopt) + " takes no value");
            // optopt is the letter of an unknown short option, but 0 for an unknown or ambiguous
            // long one, whose name is then taken from the argument up to any '='.
            const std::string name = optopt ? std::string("-") + static_cast<char>(optopt)
                                            : std::string(written, std::strcspn(written, "="));
            if (const std::string candidates = options_beginning(name); !candidates.empty())
                throw usage_error("ambiguous option '" + name + "': " + candidates);
            throw usage_error("unknown option '" + name + "' (a text that begins with '-' goes after '--')");
        }
        }
    }
    // After "--": texts only, "-" among them.
    for (int i = optind; i < argc; ++i)
        line.actions.push_back({action::kind::text, argv[i], i});
    return line;
}

// The first source that applies gives all the names, then --variant and --options replace their
// part. With XKB_DEFAULT_LAYOUT=de and --variant nodeadkeys, the layout and options stay the
// environment's and only the variant is the command's.
std::optional<keymap_choice> names_for(const command_line& line)
{
    keymap_choice choice;
    const char* environment_layout = std::getenv("XKB_DEFAULT_LAYOUT");
    // An explicit auto fails this test and the next one too, so it sets the environment's layout
    // aside. With a real --layout the environment's variant and options are not read.
    if (line.layout && *line.layout != "auto") {
        choice.names.layout = *line.layout;
        choice.source = "--layout";
    } else if (!line.layout && environment_layout && *environment_layout) {
        choice.names = keymap_names_from_environment();
        choice.source = "XKB_DEFAULT_LAYOUT";
    } else if (line.variant || line.options) {
        // A variant or options belong to names: the system's.
        const system_keyboard system = read_system_keyboard();
        choice.names = system.names;
        choice.source = system.source;
    } else {
        return std::nullopt;
    }
    choice.variant_source = choice.options_source = choice.source;
    // The environment has a variable for each name, so a message can point at the one that is
    // wrong.
    if (choice.source == "XKB_DEFAULT_LAYOUT") {
        choice.variant_source = "XKB_DEFAULT_VARIANT";
        choice.options_source = "XKB_DEFAULT_OPTIONS";
    }
    if (line.variant) {
        choice.names.variant = *line.variant;
        choice.variant_source = "--variant";
    }
    if (line.options) {
        choice.names.options = *line.options;
        choice.options_source = "--options";
    }
    return choice;
}

std::string socket_path_for(const command_line& line)
{
    return line.socket_path ? *line.socket_path : default_socket_path();
}

} // namespace lumotrace::command
