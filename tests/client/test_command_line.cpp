// SPDX-License-Identifier: MIT
// lumotrace-type's command line as a GNU tool has it: every option in its
// short and long forms, values after '=', bundled flags, '--', '-' and
// --file in their order, the names checked against the XKB rules, with the
// exact datagrams of a dry run and the exit status.
#include "command_process.hpp"

#include "platform_log.hpp"
#include "process.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A scratch directory with the files the cases type; "{dir}" in an
// argument stands for it.
class files {
public:
    // The contents are chosen for their line ends: "ab" stops without one, so its 'c' is typed
    // with no Enter after it, while "bad" has a good first line before the one with an untypable
    // character.
    files() : directory(test::make_scratch_directory("lumotrace-files"))
    {
        write("ab", "ab\nc");
        write("bad", "a\nx\xc3\xa9y\nb\n");
        write("z", "z\n");
    }
    // Passing an error_code keeps remove_all from throwing out of the destructor; a failed removal
    // is ignored.
    ~files()
    {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    std::string expand(std::string argument) const
    {
        // Each round replaces the 5 characters of "{dir}" and searches again from the front, so
        // the loop ends only as long as the directory's own path does not contain "{dir}".
        for (std::size_t at; (at = argument.find("{dir}")) != std::string::npos;)
            argument.replace(at, 5, directory);
        return argument;
    }

private:
    void write(const std::string& name, const std::string& text) const
    {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a command reads it. Binary mode keeps the bytes as given.
        std::ofstream(directory + "/" + name, std::ios::binary) << text;
    }
    std::string directory;
};

// One run of the command and what it must give. The table fills the fields by position, so their
// order matters, and those with defaults may be left off at the end.
struct line_case {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> args;
    // In the table 0 is success, 1 a failure at run time such as a file that cannot be opened, 2 a
    // usage error and 3 a text or chord that cannot be typed.
    int status;
    // The datagrams without their braces: "30" for {"keycodes":[30]}.
    std::vector<std::string> keycodes;
    // Each must be in standard error; none: standard error is empty.
    std::vector<std::string> err_parts = {};
    // What the command reads from standard input, for the cases with '-', with --file - or with no
    // text at all.
    std::string input = "";
    std::vector<std::string> env = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// line_case. Without it a failure would print the parameter as raw bytes.
void PrintTo(const line_case& c, std::ostream* out)
{
    *out << c.name;
}

class command_line : public testing::TestWithParam<line_case> {
protected:
    // GoogleTest builds a new fixture for each case, so each has a directory of its own.
    files scratch;
};

TEST_P(command_line, gives_the_datagrams_messages_and_status)
{
    const line_case& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(scratch.expand(a));
    std::vector<std::string> env = c.env;
    // Points the default socket at a path that does not exist: a case that connected by mistake
    // would fail instead of typing on a service running on the machine.
    env.push_back("LUMOTRACE_SOCKET=/nonexistent/lumotrace.socket");
    test::command_result r = test::run_command(args, env, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Each entry becomes one line of output, so "29,46" is expected as {"keycodes":[29,46]} and a
    // line end. Comparing the whole output also catches extra, missing or reordered messages.
    std::string expected;
    for (const std::string& k : c.keycodes)
        expected += "{\"keycodes\":[" + k + "]}\n";
    EXPECT_EQ(r.out, expected);
    // A case that lists no parts demands silence, so a new warning in the command breaks the cases
    // that do not mention it.
    if (c.err_parts.empty()) {
        EXPECT_EQ(r.err, "");
    }
    // The parts are expanded like the arguments, since messages about files quote the scratch
    // path.
    for (const std::string& part : c.err_parts)
        EXPECT_NE(r.err.find(scratch.expand(part)), std::string::npos) << part << " in:\n" << r.err;
    // Holds for lines no case lists as well. rfind with position 0 can match only at the front,
    // which makes it a test for a prefix.
    for (const std::string& line : test::lines_of(r.err))
        EXPECT_EQ(line.rfind("lumotrace-type: ", 0), 0u) << line;
}

// Ends of messages that several usage errors share; a change of wording in the command needs a
// change only here.
const std::string help = "try 'lumotrace-type --help'";
const std::string unknown = "(a text that begins with '-' goes after '--')";

// The layout shows in the keycodes: 'z' is 44 on us but 21 on de, so {"-n", "z", "-l", "de"}
// giving 21 proves that options after a text still apply to it. In "-nlde" the flag n takes no
// value and l takes the rest, "de". For the files in order, "ab" gives 30, 48, 28 (Enter) and 46.
// The bad file gives 30 and 28 for its first line but nothing for the 'x' before the bad
// character: a line is checked whole before any of it is sent.
const line_case line_cases[] = {
    // Dry run and layout, in every form.
    {"dry_run_long", {"--dry-run", "z"}, 0, {"44"}},
    {"dry_run_short", {"-n", "z"}, 0, {"44"}},
    {"layout_long", {"-n", "--layout", "de", "z"}, 0, {"21"}},
    {"layout_long_equals", {"-n", "--layout=de", "z"}, 0, {"21"}},
    {"layout_short", {"-n", "-l", "de", "z"}, 0, {"21"}},
    {"layout_short_attached", {"-n", "-lde", "z"}, 0, {"21"}},
    {"bundled_flags_and_value", {"-nlde", "z"}, 0, {"21"}},
    {"bundled_flags_then_value", {"-nl", "de", "z"}, 0, {"21"}},
    {"variant_and_options", {"-n", "--variant=dvorak", "--options", "ctrl:nocaps,compose:ralt", "s"}, 0, {"39"}},
    // Chords.
    {"key_long", {"-n", "--key", "ctrl+c"}, 0, {"29,46"}},
    {"key_long_equals", {"-n", "--key=ctrl+c"}, 0, {"29,46"}},
    {"key_short", {"-n", "-k", "ctrl+c"}, 0, {"29,46"}},
    {"key_short_attached", {"-nkctrl+c"}, 0, {"29,46"}},
    {"latin_chord_on_ru_uses_the_us_key", {"-n", "-l", "ru", "-k", "ctrl+c", "-k", "ctrl+shift+t"}, 0,
     {"29,46", "29,42,20"}},
    {"upper_case_latin_chord_on_ru_adds_shift", {"-n", "-l", "ru", "-k", "ctrl+C"}, 0, {"29,42,46"}},
    {"latin_chord_on_ru_is_said_when_verbose", {"-nv", "-l", "ru", "-k", "ctrl+c"}, 0, {"29,46"},
     {"argument 4: 'c' in 'ctrl+c': no key of ru makes it; pressing the key that types it on us (46)"}},
    {"a_letter_the_layout_has_is_its_own_key", {"-n", "-l", "de", "-k", "ctrl+z"}, 0, {"29,21"}},
    // Pacing and socket options take their forms too (a dry run needs neither).
    {"delay_and_socket_forms", {"-n", "-d", "0", "--delay=auto", "-d5", "-s", "/x", "--socket=/y", "-s/z", "a"}, 0,
     {"30"}},
    {"wait_and_linger", {"-n", "--wait=0", "--linger", "0", "a"}, 0, {"30"}},
    // Texts, files and standard input, in their order.
    {"double_dash_ends_options", {"-n", "--", "-l", "-", "--key"}, 0,
     {"12", "38", "12", "12", "12", "37", "18", "21"}},
    {"options_after_a_text", {"-n", "z", "-l", "de"}, 0, {"21"}},
    {"dash_is_standard_input", {"-n", "a", "-", "b"}, 0, {"30", "46", "28", "48"}, {}, "c\n"},
    {"file_long_and_short_in_order", {"-n", "--file", "{dir}/z", "x", "-f{dir}/ab", "--file={dir}/z", "-"}, 0,
     {"44", "28", "45", "30", "48", "28", "46", "44", "28", "32"}, {}, "d"},
    {"file_dash_is_standard_input", {"-n", "-f", "-"}, 0, {"30", "28"}, {}, "a\n"},
    {"no_argument_types_standard_input", {"-n"}, 0, {"42,30"}, {}, "A"},
    {"a_bad_line_of_a_file_ends_the_command", {"-n", "q", "--file", "{dir}/bad", "w"}, 3, {"16", "30", "28"},
     {"{dir}/bad line 2: cannot type U+00E9"}},
    {"a_file_that_cannot_be_opened_sends_nothing", {"-n", "q", "-f", "{dir}/missing"}, 1, {},
     {"cannot open {dir}/missing: No such file or directory"}},
    {"a_directory_is_refused_before_anything_is_sent", {"-n", "q", "-f", "{dir}"}, 1, {},
     {"cannot open {dir}: Is a directory"}},
    // Verbose.
    {"verbose_says_the_keymap_socket_and_totals",
     {"--verbose", "-n", "--layout", "de", "--options=compose:ralt", "-k", "ctrl+z", "\xc3\xbc" "z"}, 0,
     {"29,21", "26", "21"},
     {"lumotrace-type: keymap: rules evdev, model pc105, layout de (from --layout), variant none, options "
      "compose:ralt (from --options)\n",
      "lumotrace-type: socket: none (dry run)\n",
      "lumotrace-type: printed 2 characters and 1 chord: 3 key messages, 14 events in "}},
    {"verbose_names_the_environment", {"-vn", "s"}, 0, {"39"},
     {"layout us (from XKB_DEFAULT_LAYOUT), variant dvorak (from XKB_DEFAULT_VARIANT), options none"}, "",
     {"XKB_DEFAULT_LAYOUT=us", "XKB_DEFAULT_VARIANT=dvorak"}},
    // Usage errors: status 2, nothing printed.
    {"unknown_short_option", {"-n", "-x", "a"}, 2, {}, {"unknown option '-x' " + unknown, help}},
    {"unknown_option_in_a_bundle", {"-nxv", "a"}, 2, {}, {"unknown option '-x'"}},
    {"unknown_long_option", {"-n", "--bogus=1", "a"}, 2, {}, {"unknown option '--bogus' " + unknown}},
    {"shortened_long_options", {"--dry", "--lay=de", "--verb", "z"}, 0, {"21"},
     {"layout de (from --layout)"}},
    {"ambiguous_long_option", {"-n", "--ver", "a"}, 2, {}, {"ambiguous option '--ver': --version, --verbose", help}},
    {"flag_with_a_value", {"--dry-run=yes", "a"}, 2, {}, {"--dry-run takes no value"}},
    {"short_option_without_its_value", {"a", "-n", "-l"}, 2, {}, {"-l needs a value"}},
    {"long_option_without_its_value", {"a", "-n", "--file"}, 2, {}, {"--file needs a value"}},
    {"empty_layout", {"-n", "--layout=", "a"}, 2, {}, {"--layout needs a layout"}},
    {"empty_short_layout", {"-n", "-l", "", "a"}, 2, {}, {"--layout needs a layout"}},
    {"empty_file_name", {"-n", "--file=", "a"}, 2, {}, {"--file needs a path"}},
    {"unknown_variant", {"-n", "-l", "de", "--variant", "nodead", "a"}, 2, {},
     {"unknown XKB variant 'nodead' of layout de (from --variant)", help}},
    {"variant_of_another_layout", {"-n", "--variant", "nodeadkeys", "a"}, 2, {},
     {"unknown XKB variant 'nodeadkeys' of layout us"}},
    {"unknown_option_name", {"-n", "--options", "foo:bar", "a"}, 2, {}, {"unknown XKB option 'foo:bar' (from --options)"}},
    {"one_unknown_option_in_a_list", {"-n", "--options=ctrl:nocaps,ctrl:nocap", "a"}, 2, {},
     {"unknown XKB option 'ctrl:nocap'"}},
    {"unknown_option_from_the_environment", {"-n", "a"}, 2, {}, {"unknown XKB option 'foo' (from XKB_DEFAULT_OPTIONS)"},
     "", {"XKB_DEFAULT_OPTIONS=foo"}},
    {"unknown_list", {"--list", "colours"}, 2, {}, {"--list takes layouts, variants, options or modifiers"}},
    // A bad argument anywhere: nothing printed, even before it.
    {"untypable_argument_prints_nothing", {"-n", "a", "-", "\xc3\xa9"}, 3, {}, {"argument 4: cannot type U+00E9"}, "b\n"},
    {"chord_without_a_latin_fallback", {"-n", "-l", "ru", "-k", "ctrl+odiaeresis"}, 3, {},
     {"cannot press 'odiaeresis' in 'ctrl+odiaeresis': no key of ru makes it"}},
};

// The lambda names each test after its case instead of its index, so a single case can be picked
// with a filter and keeps its name when the table grows.
INSTANTIATE_TEST_SUITE_P(command_line, command_line, testing::ValuesIn(line_cases),
                         [](const testing::TestParamInfo<line_case>& info) { return info.param.name; });

// TEST derives from testing::Test and not from the fixture of the same name. The parameterized
// cases run under the prefix command_line/, so the two suites do not clash.
TEST(command_line, help_and_version_in_both_forms)
{
    for (const char* option : {"-h", "--help"}) {
        test::command_result r = test::run_command({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: lumotrace-type ", 0), 0u) << option;
    }
    test::command_result v = test::run_command({"-V"});
    EXPECT_EQ(v.status, 0);
    // The two forms are compared with each other, so that the test holds no version number to keep
    // up to date.
    EXPECT_EQ(v.out, test::run_command({"--version"}).out);
    EXPECT_EQ(v.out.rfind("lumotrace-type ", 0), 0u);
}

TEST(command_line, lists_what_completion_offers)
{
    // Runs the command and splits its output into names, one to a line; a failed run is reported
    // here but the case goes on with what was printed.
    auto listed = [](const std::vector<std::string>& args) {
        test::command_result r = test::run_command(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return test::lines_of(r.out);
    };
    auto has = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    const std::vector<std::string> layouts = listed({"--list", "layouts"});
    EXPECT_TRUE(has(layouts, "de") && has(layouts, "us") && has(layouts, "ru"));
    // The order is by byte value, as std::string compares, and not that of a locale.
    EXPECT_TRUE(std::is_sorted(layouts.begin(), layouts.end()));
    // With -l the list narrows to the variants of that layout, which the missing dvorak-intl
    // checks from the other side.
    const std::vector<std::string> variants = listed({"-l", "de", "--list=variants"});
    EXPECT_TRUE(has(variants, "nodeadkeys"));
    EXPECT_FALSE(has(variants, "dvorak-intl")) << "a variant of us";
    EXPECT_TRUE(has(listed({"--list", "options"}), "ctrl:nocaps"));
    const std::vector<std::string> modifiers = listed({"--list", "modifiers"});
    // These are names that chords accept, altgr and the right-hand shift among them, not only the
    // plain modifiers.
    EXPECT_TRUE(has(modifiers, "ctrl") && has(modifiers, "altgr") && has(modifiers, "rightshift"));
}

} // namespace

namespace {

// The dry-run cases stop short of the socket; here text, chord and standard input go through a
// server, and the messages recorded there must keep the order of the arguments.
TEST(command_line, verbose_on_the_server_says_the_socket_and_what_was_typed)
{
    test::server_process server;
    test::command_result r = test::run_command(
        {"-v", "-s", server.socket_path(), "--wait=fixed:0", "--linger=0", "-l", "de", "z", "-k", "ctrl+z", "-"}, {},
        "\xc3\xbc\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = test::lines_of(r.err);
    // Must be an ASSERT, because the lines are indexed next. Three lines also mean that nothing
    // else was said.
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0], "lumotrace-type: keymap: rules evdev, model pc105, layout de (from --layout), variant none, "
                        "options none");
    // The source in brackets is --socket although the short form -s was used: messages name the
    // long option.
    EXPECT_EQ(lines[1], "lumotrace-type: socket: " + server.socket_path() + " (from --socket)");
    // z, ctrl+z, ü and the line end: 4 messages of 4, 6, 4 and 4 events.
    EXPECT_EQ(lines[2].rfind("lumotrace-type: typed 3 characters and 1 chord: 4 key messages, 18 events in ", 0), 0u)
        << lines[2];
    // On de 'z' is 21 and ü is 26; 29 is ctrl and 28 the Enter for the line end read from standard
    // input.
    EXPECT_EQ(test::events_of(server.records(), 1), test::typed_messages({{21}, {29, 21}, {26}, {28}}));
}

} // namespace

namespace {

TEST(command_line, output_that_cannot_be_written_is_a_failure_at_run_time)
{
    // The shell closes standard output with >&- and then becomes the command; the last "sh" only
    // fills $0 so that "$@" starts at the command itself.
    test::command_result r =
        test::run_command({"-n", "-l", "us", "abc"}, {}, "", {"/bin/sh", "-c", "exec \"$@\" >&-", "sh"});
    // The text itself can be typed, so the status must be 1 for the failed write, not 3.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumotrace-type: cannot write to standard output\n");
}

} // namespace
