// SPDX-License-Identifier: MIT
// lumotrace-type on the real server and the fake platform layer: what it
// types, in which order, and what it says and returns when it cannot.
#include "command_process.hpp"
#include "event_times.hpp"
#include "scripted_server.hpp"

#include "client.hpp"
#include "platform_log.hpp"
#include "process.hpp"
#include "server_process.hpp"
#include "x_server.hpp"

#include "lumotrace/connection.hpp"
#include "lumotrace/desktop.hpp"

#include "lumotrace/event_pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
// Every line of standard error starts with the command's name, and there is
// exactly one.
void expect_one_message(const test::command_result& r, const std::string& part)
{
    // ASSERT_EQ in a helper leaves only the helper, not the test that called it. It guards
    // lines[0] below: with empty standard error there is no first line to read.
    std::vector<std::string> lines = test::lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // rfind with position 0 can match only at the very start, so this is a test for the prefix and
    // not a search through the line.
    EXPECT_EQ(lines[0].rfind("lumotrace-type: ", 0), 0u) << r.err;
    EXPECT_NE(lines[0].find(part), std::string::npos) << r.err;
}

// Fixture for the tests that run the command against a real server process. The tests look at two
// sides: what the command returned (status, out, err) and what the server recorded for each
// keyboard. Status 0 means everything was typed, 1 a failure at run time, 2 wrong usage and 3 text
// that cannot be typed.
class command_on_server : public testing::Test {
protected:
    // The server member is built before this body runs, so it can already be connected to. The
    // probe takes keyboard number 1; the first command that connects in a test therefore gets
    // number 2, which typed_events() relies on.
    command_on_server()
    {
        test::client probe(server.socket_path());
        probe.close();
    }

    // No waits, so that the tests run fast; the defaults have tests of their own.
    test::command_result type(std::vector<std::string> args, const std::vector<std::string>& env = {},
                              const std::string& input = "")
    {
        // The options go in front, which matters three times over: a "--" in args does not turn
        // them into text, an option repeated in args comes later and wins, and the first of args
        // is argument 7 of the command, which the expected messages count on.
        args.insert(args.begin(), {"--socket", server.socket_path(), "--wait", "0", "--linger", "0"});
        return test::run_command(args, env, input);
    }

    // Reads everything recorded for keyboard 2 since the server started, so expectations in a test
    // with several steps are cumulative. A second command in the same test gets keyboard 3 and
    // does not show up here.
    std::vector<test::key_event> typed_events() { return test::events_of(server.records(), typing_device); }

    // Once a later connection has its echo, the server has accepted every
    // earlier one: the probe's and, if it connected at all, the command's.
    int connections_made()
    {
        test::client later(server.socket_path());
        later.round_trip("{}");
        // Each connection leaves one "lookup" record. The two taken off are the fixture's probe
        // and the connection made just above: 2 records mean the command never connected, 3 that
        // it did once. That connection also takes the next keyboard number, so a command run
        // afterwards would not type on keyboard 2.
        return test::count_kind(server.records(), "lookup") - 2;
    }

    static constexpr int typing_device = 2;
    test::server_process server;
};

TEST_F(command_on_server, types_texts_and_chords_in_the_order_given)
{
    // The text gives 38, 31, 57, 12, 38 for "ls -l", one message per character. A chord is one
    // message with all its keys, 29 and 46 for ctrl+c, and a capital is one too, Shift 42 with 45
    // for X.
    test::command_result r = type({"ls -l", "--key", "Return", "--key", "ctrl+c", "X"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(typed_events(), test::typed_messages({{38}, {31}, {57}, {12}, {38}, {28}, {29, 46}, {42, 45}}))
        << test::describe(typed_events());
}

TEST_F(command_on_server, a_text_after_double_dash_may_begin_with_a_dash)
{
    // After the double dash even "--key" is plain text: 12 twice for the dashes, then 37, 18, 21
    // for the letters. Were it still read as an option, the command would fail for want of a
    // value.
    test::command_result r = type({"--", "-l", "--key"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(typed_events(), test::typed_messages({{12}, {38}, {12}, {12}, {37}, {18}, {21}}));
}

TEST_F(command_on_server, types_standard_input_line_by_line_as_it_arrives)
{
    // Started without waiting for its end, unlike run_command, so that input can be written in two
    // pieces with a look at the server in between.
    test::command_process command({"--socket", server.socket_path(), "--wait", "0", "--linger", "0"});
    command.write_input("ab\n");
    // The first line is typed before the second exists.
    ASSERT_TRUE(server.wait_for_records([](const std::vector<test::record>& records) {
        // A message with one key is recorded as four events, and the line makes three messages: a,
        // b and the key for the line end.
        return test::events_of(records, typing_device).size() == 3 * 4;
    }));
    EXPECT_EQ(typed_events(), test::typed_messages({{30}, {48}, {28}}));
    // The carriage return and newline together make one 28, not two. The last line has no line
    // end, so d is typed with no 28 after it.
    command.write_input("C\r\nd");
    test::command_result r = command.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(typed_events(), test::typed_messages({{30}, {48}, {28}, {42, 46}, {28}, {32}}));
}

TEST_F(command_on_server, a_line_that_cannot_be_typed_is_not_typed_and_ends_the_command)
{
    // The x before the bad character could be typed, but a line is checked as a whole before any
    // of it is sent, so 45 must not appear. The third line is good and still left out, as the
    // command stops at the first failure.
    test::command_result r = type({}, {}, "ab\nx\xc3\xa9y\ncd\n");
    EXPECT_EQ(r.status, 3);
    expect_one_message(r, "line 2: ");
    EXPECT_NE(r.err.find("U+00E9"), std::string::npos) << r.err;
    EXPECT_EQ(typed_events(), test::typed_messages({{30}, {48}, {28}})) << "the first line only";
}

TEST_F(command_on_server, untypable_text_sends_nothing_at_all)
{
    struct refused {
        std::vector<std::string> args;
        std::string message;
    };
    // Argument numbers start at 1 and include the six that type() puts in front, so the second
    // entry of args is argument 8. In the second case both texts are bad and only the first is
    // named. In the third and fourth, good arguments come before the bad one, and they must not be
    // sent either.
    const refused cases[] = {
        {{"fine", "caf\xc3\xa9"}, "argument 8: "},
        {{"caf\xc3\xa9", "na\xc3\xafve"}, "U+00E9"},
        {{"ok", "--key", "ctrl+a", "bad\x01"}, "U+0001"},
        {{"ok", "\xff"}, "argument 8: "},
        {{"ok", "--key", "KEY_LEFTMETA"}, "argument 8: "},
    };
    for (const auto& c : cases) {
        // Names the case in the output of any failure inside the loop, including those raised
        // within expect_one_message.
        SCOPED_TRACE(c.message);
        test::command_result r = type(c.args);
        EXPECT_EQ(r.status, 3);
        expect_one_message(r, c.message);
    }
    // Has to run before the records are read below: it makes the connection whose keyboard is
    // number 2 there.
    EXPECT_EQ(connections_made(), 0);
    // The probe's keyboard and the later connection's: no event on either.
    auto records = server.records();
    EXPECT_TRUE(test::events_of(records, 1).empty());
    EXPECT_TRUE(test::events_of(records, 2).empty());
}

TEST_F(command_on_server, usage_errors_are_one_line_with_a_hint_and_send_nothing)
{
    struct wrong {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string message;
    };
    // The value after an option is taken as it stands, even with a dash in front: "-1" is a bad
    // delay, not an unknown option. An unknown layout or key name counts as wrong usage, status 2,
    // while a character or key that the keymap cannot type gives status 3.
    const wrong cases[] = {
        {{"--bogus", "a"}, {}, "unknown option '--bogus'"},
        {{"-x"}, {}, "unknown option '-x'"},
        {{"a", "--key"}, {}, "--key needs a value"},
        {{"--delay", "soon", "a"}, {}, "--delay takes auto or milliseconds"},
        {{"--delay", "-1", "a"}, {}, "not '-1'"},
        {{"--wait", "1.5", "a"}, {}, "--wait takes milliseconds"},
        {{"--linger", "99999999", "a"}, {}, "--linger takes milliseconds"},
        {{"--dry-run=yes", "a"}, {}, "--dry-run takes no value"},
        {{"--wait", "fixed:soon", "a"}, {}, "or fixed: and those, not 'fixed:soon'"},
        {{"--layout", "no-such-layout", "a"}, {}, "no-such-layout"},
        {{"a", "--key", "ctrl+nosuchkey"}, {}, "nosuchkey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        test::command_result r = type(c.args, c.env);
        EXPECT_EQ(r.status, 2);
        expect_one_message(r, c.message);
        // As expect_one_message allows a single line, the hint must stand on the same line as the
        // error.
        EXPECT_NE(r.err.find("lumotrace-type --help"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(connections_made(), 0);
}

TEST_F(command_on_server, the_socket_comes_from_lumotrace_socket_unless_given)
{
    // Calls run_command directly because type() passes --socket, which would hide the environment
    // variable.
    test::command_result r =
        test::run_command({"--wait", "0", "--linger", "0", "a"}, {"LUMOTRACE_SOCKET=" + server.socket_path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(typed_events(), test::typed_messages({{30}}));

    std::string missing = server.directory() + "/missing.socket";
    // The environment names a server that is running, so failing to connect to the missing path
    // shows that the option wins.
    r = test::run_command({"--socket", missing, "a"}, {"LUMOTRACE_SOCKET=" + server.socket_path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumotrace-type: cannot connect to " + missing + ": No such file or directory\n");
}

TEST_F(command_on_server, the_layout_comes_from_the_environment_unless_given)
{
    // z is where y is on a US board on a German one.
    test::command_result r = type({"z"}, {"XKB_DEFAULT_LAYOUT=de"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The given layout replaces the one from the environment and drops the variant set there,
    // which was meant for the German layout.
    r = type({"--layout", "us", "z"}, {"XKB_DEFAULT_LAYOUT=de", "XKB_DEFAULT_VARIANT=nodeadkeys"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each run of the command makes a keyboard of its own, so the first is number 2 and the second
    // number 3. The same letter gives 21 on the German layout and 44 on the US one.
    EXPECT_EQ(test::events_of(server.records(), 2), test::typed_messages({{21}}));
    EXPECT_EQ(test::events_of(server.records(), 3), test::typed_messages({{44}}));
}

TEST_F(command_on_server, typing_at_the_defaults_waits_paces_and_types_everything)
{
    // Long enough to need pacing: 300 messages of four events each, 1200 in all.
    const std::string text(300, 'a');
    // Taken from the system clock in microseconds to be comparable with the times in the recorded
    // events, and before the command starts. Start-up and connecting thus only lengthen the
    // measured time, and the lower bounds below cannot fail because of them.
    auto before = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    test::command_result r = test::run_command({"--socket", server.socket_path(), text});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<input_event> events = test::raw_events_of(server.records(), typing_device);
    ASSERT_EQ(events.size(), text.size() * 4);
    // The fake platform's keyboard never reaches udev: the wait runs to its
    // bound and says so, or, where no announcement can be heard at all,
    // waits blindly and quietly.
    if (r.err.empty())
        EXPECT_GE(test::time_of(events.front()) - before, lumotrace::unwatched_wait) << "the blind wait";
    else
        EXPECT_GE(test::time_of(events.front()) - before, lumotrace::default_wait_after_connect) << "the bound";
    if (!r.err.empty())
        expect_one_message(r, "was not seen live within 2000 ms; typing anyway");
    // Whatever stretch of pacing_window is looked at, no more events may fall into it than
    // reader_buffer_events.
    EXPECT_LE(test::most_events_within(events, lumotrace::pacing_window), lumotrace::reader_buffer_events);
}

TEST_F(command_on_server, the_waits_and_the_delay_are_as_given)
{
    auto before = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // With "fixed:" the command waits the given time without watching for the keyboard, so nothing
    // is said on standard error, unlike a plain number whose bound runs out.
    test::command_result r =
        test::run_command({"--socket", server.socket_path(), "--wait", "fixed:200", "--delay", "30", "--linger", "0", "abc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<input_event> events = test::raw_events_of(server.records(), typing_device);
    ASSERT_EQ(events.size(), 3u * 4);
    EXPECT_GE(test::time_of(events.front()) - before, 200ms);
    // Event 4 is the first of the second message and event 3 the last of the first, so the gap is
    // measured between messages, at 3 to 4 and 7 to 8. The first message has no delay before it;
    // the wait above covers it.
    for (std::size_t next = 4; next < events.size(); next += 4)
        EXPECT_GE(test::time_of(events[next]) - test::time_of(events[next - 1]), 30ms) << "before message " << next / 4;
}

TEST_F(command_on_server, past_the_bound_of_the_wait_it_types_anyway_and_says_so)
{
    // No desktop sees the fake platform's keyboard go live.
    test::command_result r = test::run_command({"--socket", server.socket_path(), "--wait", "150", "--linger", "0", "ab"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_one_message(r, "the new keyboard was not seen live within 150 ms; typing anyway");
    EXPECT_EQ(typed_events(), test::typed_messages({{30}, {48}}));
}

TEST_F(command_on_server, a_list_of_layouts_types_in_the_first_and_names_the_other_group)
{
    // On the US layout y is 21 and z is 44; on the German one they would be swapped, so the codes
    // show which group was used.
    test::command_result r = type({"--layout", "us,de", "yz"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(typed_events(), test::typed_messages({{21}, {44}}));
    r = type({"--layout", "us,de", "ok", "\xc3\xbc"});
    // The u with diaeresis exists in the loaded keymap, but only in the German group. The command
    // does not switch groups, so this is text it cannot type, and the message says where the
    // character was found.
    EXPECT_EQ(r.status, 3);
    expect_one_message(r, "only in group 2 (German) of the keymap; the active group is 1 (English (US))");
    EXPECT_EQ(typed_events(), test::typed_messages({{21}, {44}})) << "nothing more typed";
}

TEST_F(command_on_server, without_a_layout_the_keymap_is_the_x_servers)
{
    if (!test::x_server::available())
        GTEST_SKIP() << "Xvfb or setxkbmap is not installed";
    test::x_server x;
    ASSERT_TRUE(x.setxkbmap({"de"}));
    const std::vector<std::string> desktop = {"DISPLAY=" + x.display(), "XKB_DEFAULT_LAYOUT="};
    // A dry run makes no keyboard: the core keyboard's keymap.
    test::command_result r = test::run_command({"--dry-run", "z"}, desktop);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"keycodes\":[21]}\n");
    EXPECT_EQ(r.err, "");
    // The fake platform's keyboard never reaches the X server: past the
    // bound, typed anyway on the keymap the server has then.
    r = type({"--wait", "100", "z"}, desktop);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_one_message(r, "not seen live within 100 ms");
    EXPECT_EQ(typed_events(), test::typed_messages({{21}}));
}

TEST(command, lingers_as_long_as_asked)
{
    test::scripted_server server;
    // The scripted server notes when it sent its last echo and when the connection was closed; the
    // gap between the two is the linger. This also covers the "--linger=250" form, with the value
    // in the same argument.
    test::command_result r =
        test::run_command({"--socket", server.socket_path(), "--wait", "0", "--linger=250", "a"});
    ASSERT_EQ(r.status, 0) << r.err;
    test::served s = server.result();
    // Both times are optional and are dereferenced below, so a run that never got that far must
    // stop here.
    ASSERT_TRUE(s.last_echo_at && s.closed_at);
    EXPECT_GE(*s.closed_at - *s.last_echo_at, 250ms);
}

TEST(command, a_server_that_closes_mid_text_is_reported_with_what_was_typed)
{
    // The first value is the number of echoes before the server closes the connection. The count
    // in the message runs over all the arguments together: a and b of the six letters.
    test::scripted_server server({2, std::nullopt});
    test::command_result r = test::run_command({"--socket", server.socket_path(), "--wait", "0", "abc", "def"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumotrace-type: the server closed the connection: 2 of 6 messages typed\n");
}

TEST(command, a_server_that_closes_mid_input_is_reported_with_the_line)
{
    test::scripted_server server({4, std::nullopt});
    test::command_result r = test::run_command({"--socket", server.socket_path(), "--wait", "0"}, {}, "ab\ncd\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumotrace-type: line 2: the server closed the connection: 1 of 3 messages typed\n");
}

TEST(command, lingers_after_the_last_echo_by_default)
{
    test::scripted_server server;
    test::command_result r = test::run_command({"--socket", server.socket_path(), "--wait", "0", "ab"});
    ASSERT_EQ(r.status, 0) << r.err;
    test::served s = server.result();
    ASSERT_TRUE(s.last_echo_at && s.closed_at);
    // A lower bound only: a busy machine may close later, but not closing before 100 ms is what
    // the default promises.
    EXPECT_GE(*s.closed_at - *s.last_echo_at, 100ms);
    EXPECT_EQ(s.received.size(), 2u);
}

TEST(command, a_wrong_echo_fails)
{
    // The second value is the index of the echo to falsify, here the first. A message with a wrong
    // echo does not count as typed, hence 0 of 1.
    test::scripted_server server({std::nullopt, 0});
    test::command_result r = test::run_command({"--socket", server.socket_path(), "--wait", "0", "a"});
    EXPECT_EQ(r.status, 1);
    expect_one_message(r, "wrong echo from the server");
    // Checks the same single line a second time: the cause and the count must stand together in
    // it.
    expect_one_message(r, "0 of 1 messages typed");
}

TEST(command, help_and_version)
{
    test::command_result r = test::run_command({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: lumotrace-type [OPTION]... [TEXT | -k CHORD | -f FILE | -]...\n", 0), 0u)
        << r.out;
    for (const char* mentioned :
         {"-s, --socket PATH", "-l, --layout L", "--variant V", "--options O", "-d, --delay auto|MS", "--wait MS",
          "--linger MS", "-n, --dry-run", "-k, --key CHORD", "-f, --file FILE", "-v, --verbose", "--list WHAT",
          "-h, --help", "-V, --version", "Caps Lock", "Num Lock", "LUMOTRACE_SOCKET", "XKB_DEFAULT_LAYOUT",
          "/run/lumotrace/lumotrace.socket", "1 could not do its job at run time"})
        EXPECT_NE(r.out.find(mentioned), std::string::npos) << mentioned;
    EXPECT_EQ(r.err, "");

    // Options are handled in order, and --version ends the run as soon as it is reached: the
    // unknown option after it is not reported, and the text before it is not typed.
    r = test::run_command({"a", "--version", "--bogus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "lumotrace-type " LUMOTRACE_PROJECT_VERSION "\n");
}

TEST(command, a_missing_server_fails_with_the_system_message)
{
    std::string directory = test::make_scratch_directory("lumotrace-missing");
    std::string missing = directory + "/server.socket";
    test::command_result r = test::run_command({"--socket", missing, "a"});
    // Removed before the checks so that a failure leaves nothing behind. The directory did exist
    // while the command ran; only the socket in it was missing.
    std::filesystem::remove_all(directory);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumotrace-type: cannot connect to " + missing + ": No such file or directory\n");
}

// Dry runs: the mapper's output as another program would read it, and no
// server anywhere.
struct dry_run_case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string input;
    // One JSON object per message, without the newline that the command prints after each.
    std::vector<std::string> datagrams;
};

// GoogleTest finds this by argument type, so it must stay in the same namespace as dry_run_case.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const dry_run_case& c, std::ostream* out)
{
    *out << c.name;
}

class dry_run : public testing::TestWithParam<dry_run_case> {};

TEST_P(dry_run, prints_exactly_the_datagrams_it_would_send)
{
    const dry_run_case& c = GetParam();
    std::vector<std::string> env = c.env;
    // Nothing listens at this path, so a dry run that tried to connect would fail with status 1
    // instead of printing.
    env.push_back("LUMOTRACE_SOCKET=/nonexistent/lumotrace.socket");
    std::vector<std::string> args = {"--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::command_result r = test::run_command(args, env, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string expected;
    for (const auto& d : c.datagrams)
        expected += d + "\n";
    // Compares the whole output, so an extra, missing or reordered message fails as well. A case
    // without datagrams expects no output at all.
    EXPECT_EQ(r.out, expected);
}

// Codes in a message are in the order pressed, modifiers first: 42 is Shift, 100 AltGr, 29 Ctrl,
// 56 Alt. A character made with a dead key takes two messages, as 13 then 18 on the German layout.
// A chord may name a key by symbol, by KEY_ name or by number, as "ctrl+46". The French text is
// split into two literals because the hex escape would otherwise take in the "a1" after it.
const dry_run_case dry_run_cases[] = {
    {"us_capitals_and_symbols", {}, {"Hi!"}, "",
     {R"({"keycodes":[42,35]})", R"({"keycodes":[23]})", R"({"keycodes":[42,2]})"}},
    {"us_line_ends_and_tab", {}, {"a\nb\r\nc\rd\t"}, "",
     {R"({"keycodes":[30]})", R"({"keycodes":[28]})", R"({"keycodes":[48]})", R"({"keycodes":[28]})",
      R"({"keycodes":[46]})", R"({"keycodes":[28]})", R"({"keycodes":[32]})", R"({"keycodes":[15]})"}},
    {"us_empty_text_types_nothing", {}, {""}, "", {}},
    {"de_altgr_symbols", {}, {"--layout", "de", "@\xe2\x82\xac~\\|"}, "",
     {R"({"keycodes":[100,16]})", R"({"keycodes":[100,18]})", R"({"keycodes":[100,27]})",
      R"({"keycodes":[100,12]})", R"({"keycodes":[100,86]})"}},
    {"de_umlauts_and_z", {}, {"--layout", "de", "\xc3\xbc\xc3\x9fz"}, "",
     {R"({"keycodes":[26]})", R"({"keycodes":[12]})", R"({"keycodes":[21]})"}},
    {"de_dead_acute", {}, {"--layout", "de", "\xc3\xa9"}, "", {R"({"keycodes":[13]})", R"({"keycodes":[18]})"}},
    {"fr_accents_and_digits", {}, {"--layout", "fr", "\xc3\xa9" "a1"}, "",
     {R"({"keycodes":[3]})", R"({"keycodes":[16]})", R"({"keycodes":[42,2]})"}},
    {"us_dvorak", {}, {"--layout", "us", "--variant", "dvorak", "aos"}, "",
     {R"({"keycodes":[30]})", R"({"keycodes":[31]})", R"({"keycodes":[39]})"}},
    {"layout_from_the_environment", {"XKB_DEFAULT_LAYOUT=de"}, {"yz"}, "",
     {R"({"keycodes":[44]})", R"({"keycodes":[21]})"}},
    {"variant_from_the_environment", {"XKB_DEFAULT_LAYOUT=us", "XKB_DEFAULT_VARIANT=dvorak"}, {"s"}, "",
     {R"({"keycodes":[39]})"}},
    {"given_layout_drops_the_environment_variant", {"XKB_DEFAULT_LAYOUT=us", "XKB_DEFAULT_VARIANT=dvorak"},
     {"--layout", "us", "s"}, "", {R"({"keycodes":[31]})"}},
    {"chords", {}, {"--key", "ctrl+alt+Delete", "--key", "shift+Tab", "--key", "F5", "--key", "KEY_F5", "--key",
                    "ctrl+46"}, "",
     {R"({"keycodes":[29,56,111]})", R"({"keycodes":[42,15]})", R"({"keycodes":[63]})", R"({"keycodes":[63]})",
      R"({"keycodes":[29,46]})"}},
    {"chord_on_de_uses_the_key_of_the_letter", {}, {"--layout", "de", "--key", "ctrl+z"}, "",
     {R"({"keycodes":[29,21]})"}},
    {"text_and_chord_in_order", {}, {"ls", "--key", "Return", "--key=ctrl+c"}, "",
     {R"({"keycodes":[38]})", R"({"keycodes":[31]})", R"({"keycodes":[28]})", R"({"keycodes":[29,46]})"}},
    {"options_apply_wherever_they_stand", {}, {"z", "--layout", "de"}, "", {R"({"keycodes":[21]})"}},
    {"standard_input", {}, {}, "a\nB", {R"({"keycodes":[30]})", R"({"keycodes":[28]})", R"({"keycodes":[42,48]})"}},
};

// Names each test after its case; by default they would only be numbered, and the numbers would
// shift when a case is inserted.
INSTANTIATE_TEST_SUITE_P(command, dry_run, testing::ValuesIn(dry_run_cases),
                         [](const testing::TestParamInfo<dry_run_case>& info) { return info.param.name; });

TEST(command, a_dry_run_of_a_bad_line_prints_the_lines_before_it)
{
    test::command_result r = test::run_command({"--dry-run"}, {}, "a\n\xc3\xa9\nb\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "{\"keycodes\":[30]}\n{\"keycodes\":[28]}\n");
    expect_one_message(r, "line 2: ");
}

} // namespace
