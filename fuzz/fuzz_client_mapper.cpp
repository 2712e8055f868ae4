// SPDX-License-Identifier: MIT
// libFuzzer target over the client library's mapper: any bytes as a text or
// a chord, on a few layouts.
//
// The first byte chooses: its high bit a chord rather than a text, the rest
// the layout. Checked on every input:
// - no exception but the documented ones leaves map_text or map_chord;
// - an accepted text, replayed through a fresh libxkbcommon state and
//   Compose state in the server's order, makes exactly that text (a line
//   end as Return's "\r");
// - a refusal names characters in ascending positions, each the text's
//   character there and untypable alone as well, for the same reason; every
//   character it does not name is typable alone;
// - an accepted chord is one message of distinct codes the server's
//   keyboard has.
#include "lumotrace/keymap.hpp"
#include "xkb_desktop.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using lumotrace::testing::utf8;

namespace {

const lumotrace::keymap_names layouts[] = {
    {"us", "", ""}, {"de", "", ""}, {"fr", "", ""}, {"us", "dvorak", ""}, {"us", "intl", "compose:ralt"},
};
constexpr std::size_t layout_count = sizeof layouts / sizeof layouts[0];

struct layout {
    std::unique_ptr<lumotrace::keymap> map;
    std::unique_ptr<lumotrace::testing::xkb_desktop> desktop;
};
layout loaded[layout_count];

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz_client_mapper: %s\n", what.c_str());
    std::abort();
}

// What the desktop shows for a typable text: every line end is Return.
std::string as_typed(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "\r\n")
            ++i;
        out += text[i] == '\n' ? '\r' : text[i];
    }
    return out;
}

std::string code_point(char32_t c)
{
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// The text's characters as the library counts them: a valid UTF-8
// sequence is one, every other byte one of its own (nullopt for those).
std::vector<std::optional<char32_t>> characters(std::string_view text)
{
    std::vector<std::optional<char32_t>> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && c >= smallest[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        out.push_back(valid ? std::optional<char32_t>(c) : std::nullopt);
        i += valid ? length : 1;
    }
    return out;
}

bool usable_key(unsigned code)
{
    return (code >= 1 && code <= 82) || (code >= 85 && code <= 119);
}

// Every character named is untypable alone too, for the same reason, and
// every character not named is typable: the refusal names all of them.
void check_refusal(const layout& l, std::string_view text, const lumotrace::untypable_text& e)
{
    const std::vector<std::optional<char32_t>> chars = characters(text);
    std::vector<bool> named(chars.size() + 1);
    std::size_t last = 0;
    for (const lumotrace::untypable_character& c : e.characters()) {
        if (c.position <= last || c.position > chars.size())
            fail("a refusal with position " + std::to_string(c.position) + " after " + std::to_string(last));
        last = c.position;
        named[c.position] = true;
        if (chars[c.position - 1] != (c.reason == lumotrace::invalid_utf8_reason
                                          ? std::nullopt
                                          : std::optional<char32_t>(c.code_point)))
            fail("a refusal names " + code_point(c.code_point) + " at " + std::to_string(c.position) +
                 ", another character");
        if (c.reason == lumotrace::invalid_utf8_reason) {
            if (c.code_point < 0x80 || c.code_point > 0xFF)
                fail("invalid UTF-8 named as " + std::to_string(c.code_point));
            continue;
        }
        try {
            l.map->map_text(utf8(c.code_point));
            fail(code_point(c.code_point) + " refused in a text, typed alone");
        } catch (const lumotrace::untypable_text& alone) {
            if (alone.characters().size() != 1 || alone.characters()[0].reason != c.reason)
                fail(code_point(c.code_point) + " refused alone for another reason: " + alone.what());
        }
    }
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (named[i + 1])
            continue;
        if (!chars[i])
            fail("invalid UTF-8 at " + std::to_string(i + 1) + " not named");
        if (*chars[i] == '\r' || *chars[i] == '\n')
            continue;
        try {
            l.map->map_text(utf8(*chars[i]));
        } catch (const lumotrace::untypable_text&) {
            fail(code_point(*chars[i]) + " at " + std::to_string(i + 1) + " not named, yet refused alone");
        }
    }
}

void check_text(const layout& l, std::string_view text)
{
    try {
        const std::vector<lumotrace::key_message> messages = l.map->map_text(text);
        for (const lumotrace::key_message& m : messages)
            for (unsigned short code : m)
                if (!usable_key(code))
                    fail("a text mapped to code " + std::to_string(code));
        const std::string made = l.desktop->type(messages);
        if (made != as_typed(text))
            fail("a text typed as '" + made + "' instead of '" + std::string(text) + "'");
    } catch (const lumotrace::untypable_text& e) {
        if (e.characters().empty())
            fail("a refusal that names no character");
        check_refusal(l, text, e);
    }
}

void check_chord(const layout& l, std::string_view chord)
{
    try {
        const lumotrace::key_message m = l.map->map_chord(chord);
        if (m.empty())
            fail("an empty chord message");
        std::set<unsigned short> seen;
        for (unsigned short code : m)
            if (!usable_key(code) || !seen.insert(code).second)
                fail("chord '" + std::string(chord) + "' has code " + std::to_string(code) + " wrongly");
    } catch (const lumotrace::unknown_key_name&) {
    } catch (const lumotrace::untypable_key&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("LC_ALL", "en_US.UTF-8", 1);
    for (std::size_t i = 0; i < layout_count; ++i) {
        loaded[i].map = std::make_unique<lumotrace::keymap>(layouts[i]);
        loaded[i].desktop =
            std::make_unique<lumotrace::testing::xkb_desktop>(layouts[i], loaded[i].map->compose_locale());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const layout& l = loaded[(data[0] & 0x7F) % layout_count];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 0x80)
        check_chord(l, input);
    else
        check_text(l, input);
    return 0;
}
