// SPDX-License-Identifier: MIT
// libFuzzer target over the key message path: bytes in, the records that the
// server's own keyboard::send_keys writes to the (fake) uinput node out.
//
// Checked on every input:
// - a rejected message (send_keys throws a property tree error) writes
//   nothing, and no other exception ever leaves send_keys;
// - an accepted one writes 2N+2 whole records: N presses, a report, the same
//   N codes released in the same order, a report;
// - where the input nests no deeper than the server's bound, the outcome
//   (rejected, or the code list) equals a plain property tree reading.
#include "fake_platform_observer.hpp"
#include "keyboard.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <linux/input.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The server types on its session's coroutine stack of this size; the
// target does the same, so that a nesting bound too loose for that stack
// shows as a stack overflow here (with the sanitizers' larger frames, the
// check is stricter than the real thing).
constexpr std::size_t session_stack_size = 65536;

// The depth up to which the server must read a message like the plain
// reader does; deeper ones it may refuse to protect its small stack.
constexpr int nesting_bound = 32;

struct written {
    std::size_t count;
    ssize_t result;
    input_event event; // meaningful only when count is one record
};

std::vector<written> writes;
std::unique_ptr<keyboard> device;

void observe(int, const void* buffer, std::size_t count, ssize_t result)
{
    written w{count, result, {}};
    if (count == sizeof w.event)
        std::memcpy(&w.event, buffer, sizeof w.event);
    writes.push_back(w);
}

[[noreturn]] void fail(const char* what, const std::string& text)
{
    std::fprintf(stderr, "property violated: %s (input of %zu bytes)\n", what, text.size());
    std::abort();
}

// The deepest nesting of arrays and objects, brackets inside strings not
// counted. Written apart from the server's own check on purpose.
int nesting_depth(const std::string& text)
{
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest)
                deepest = depth;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

// What a message types by the plain reading: the codes, or nothing when it
// is rejected.
std::optional<std::vector<std::uint16_t>> reference_codes(const std::string& text)
{
    namespace pt = boost::property_tree;
    try {
        pt::ptree tree;
        std::istringstream stream(text);
        pt::read_json(stream, tree);
        std::vector<std::uint16_t> codes;
        for (const auto& child : tree.get_child("keycodes"))
            codes.push_back(child.second.get_value<unsigned short>());
        return codes;
    } catch (const pt::ptree_error&) {
        return std::nullopt;
    }
}

bool is_key(const written& w, std::int32_t value)
{
    return w.event.type == EV_KEY && w.event.value == value;
}

bool is_report(const written& w)
{
    return w.event.type == EV_SYN && w.event.code == SYN_REPORT && w.event.value == 0;
}

// The typed codes, after checking the shape of the written sequence.
std::vector<std::uint16_t> typed_codes(const std::string& text)
{
    for (const auto& w : writes)
        if (w.count != sizeof(input_event) || w.result != static_cast<ssize_t>(sizeof(input_event)))
            fail("a write is not one whole input_event", text);
    if (writes.size() < 2 || writes.size() % 2 != 0)
        fail("an accepted message does not write 2N+2 records", text);
    std::size_t n = writes.size() / 2 - 1;
    std::vector<std::uint16_t> codes;
    for (std::size_t i = 0; i < n; ++i) {
        const written& press = writes[i];
        const written& release = writes[n + 1 + i];
        if (!is_key(press, 1) || !is_key(release, 0))
            fail("presses and releases are not EV_KEY with values 1 and 0", text);
        if (press.event.code != release.event.code)
            fail("releases differ from the presses", text);
        codes.push_back(press.event.code);
    }
    if (!is_report(writes[n]) || !is_report(writes.back()))
        fail("the two passes do not each end with a SYN_REPORT", text);
    return codes;
}

struct typing {
    const std::string* text;
    std::optional<std::vector<std::uint16_t>> typed;
    std::exception_ptr error;
};

void* type_message(void* argument)
{
    typing& t = *static_cast<typing*>(argument);
    try {
        device->send_keys(*t.text);
        t.typed = typed_codes(*t.text);
    } catch (...) {
        t.error = std::current_exception();
    }
    return nullptr;
}

// send_keys on a thread with the session's stack size; its exception, if
// any, is thrown again here.
std::optional<std::vector<std::uint16_t>> type_on_session_stack(const std::string& text)
{
    typing t{&text, std::nullopt, nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, session_stack_size);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, type_message, &t);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "pthread_create: %s\n", std::strerror(error));
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (t.error)
        std::rethrow_exception(t.error);
    return t.typed;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    device = std::make_unique<keyboard>();
    fake_platform_write_observer = observe;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    writes.clear();

    std::optional<std::vector<std::uint16_t>> typed;
    try {
        typed = type_on_session_stack(text);
    } catch (const boost::property_tree::ptree_error&) {
        if (!writes.empty())
            fail("a rejected message wrote records", text);
    }

    if (nesting_depth(text) <= nesting_bound && typed != reference_codes(text))
        fail(typed ? "accepted what the plain reading rejects, or typed other codes"
                   : "rejected what the plain reading accepts",
             text);
    return 0;
}
