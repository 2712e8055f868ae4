// SPDX-License-Identifier: MIT
// libFuzzer target over the client library's mapper: any bytes as a text or
// a chord, on a few layouts.
//
// The first byte chooses: its high bit a chord rather than a text, the rest
// the layout. Checked on every input:
// - no exception but the documented ones leaves map_text or map_chord;
// - an accepted text, replayed through a fresh libxkbcommon state and
//   Compose state in the server's order, makes that text or one
//   canonically equivalent (the same in NFC), without a byte order mark at
//   its start (a line end as Return's "\r");
// - a refusal names distinct characters in ascending first positions (the
//   same for those that NFC made of one stretch of the text), each
//   untypable alone as well, for the same reason; in a text already in NFC,
//   each is the text's character there, and every character it does not
//   name is typable alone or with the few before it;
// - an accepted chord is one message of distinct codes the server's
//   keyboard has.
#include "lumotrace/keymap.hpp"
#include "lumotrace/protocol.hpp"
#include "xkb_desktop.hpp"

#include <utf8proc.h>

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

// The text in NFC without a byte order mark at its start; nullopt if it is
// not valid UTF-8.
std::optional<std::string> normal_form(std::string_view text)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    utf8proc_uint8_t* nfc = nullptr;
    const utf8proc_ssize_t size =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &nfc, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    std::optional<std::string> out;
    if (size >= 0)
        out = std::string(reinterpret_cast<const char*>(nfc), static_cast<std::size_t>(size));
    std::free(nfc);
    return out;
}

// Every character named is untypable alone too, for the same reason, and
// every character not named is typable: the refusal names all of them.
void check_refusal(const layout& l, std::string_view text, const lumotrace::untypable_text& e)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    const std::vector<std::optional<char32_t>> chars = characters(text);
    // Whether NFC leaves its characters as they are (its valid ones, put
    // together, where it has invalid bytes).
    std::string valid;
    for (const std::optional<char32_t>& c : chars)
        if (c)
            valid += utf8(*c);
    const bool composed = normal_form(valid) == valid;
    std::set<std::pair<bool, char32_t>> named;
    bool invalid_named = false;
    std::size_t last = 0, total = 0;
    for (const lumotrace::untypable_character& c : e.characters()) {
        // Characters NFC made of a stretch all stand where it begins.
        if (c.position < last || (composed && c.position == last) || c.position > chars.size())
            fail("a refusal with position " + std::to_string(c.position) + " after " + std::to_string(last));
        last = c.position;
        total += c.count;
        const std::optional<char32_t> character =
            c.invalid_utf8 ? std::nullopt : std::optional<char32_t>(c.code_point);
        if (c.count == 0 || !named.insert({c.invalid_utf8, c.code_point}).second)
            fail("a refusal names " + code_point(c.code_point) + " twice or no time");
        invalid_named = invalid_named || c.invalid_utf8;
        if (composed && chars[c.position - 1] != character)
            fail("a refusal names " + code_point(c.code_point) + " at " + std::to_string(c.position) +
                 ", another character");
        if (c.invalid_utf8) {
            if (c.code_point < 0x80 || c.code_point > 0xFF)
                fail("invalid UTF-8 named as " + std::to_string(c.code_point));
            continue;
        }
        // Alone, U+FEFF is a byte order mark, skipped.
        if (c.code_point == 0xFEFF)
            continue;
        try {
            l.map->map_text(utf8(c.code_point));
            fail(code_point(c.code_point) + " refused in a text, typed alone");
        } catch (const lumotrace::untypable_text& alone) {
            if (alone.characters().size() != 1 || alone.characters()[0].reason != c.reason)
                fail(code_point(c.code_point) + " refused alone for another reason: " + alone.what());
        }
    }
    // NFC may make two of one (U+0344): only a composed text is counted.
    if (!composed)
        return;
    if (total > chars.size())
        fail("a refusal counts more characters than the text has");
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (!chars[i]) {
            if (!invalid_named)
                fail("invalid UTF-8 at " + std::to_string(i + 1) + " not named");
            continue;
        }
        if (named.count({false, *chars[i]}))
            continue;
        if (*chars[i] == '\r' || *chars[i] == '\n' || *chars[i] == 0xFEFF)
            continue;
        // Alone, or with the characters before it: a mark may be typable
        // only with its letter, by the sequence that makes both.
        bool typable = false;
        std::string with_before = utf8(*chars[i]);
        for (std::size_t k = i + 1; k-- > 0 && k + 8 > i && !typable;) {
            if (k < i) {
                if (!chars[k])
                    break;
                with_before = utf8(*chars[k]) + with_before;
            }
            try {
                l.map->map_text(with_before);
                typable = true;
            } catch (const lumotrace::untypable_text&) {
            }
        }
        if (!typable)
            fail(code_point(*chars[i]) + " at " + std::to_string(i + 1) + " not named, yet refused alone");
    }
}

void check_text(const layout& l, std::string_view text)
{
    try {
        const lumotrace::key_messages messages = l.map->map_text(text);
        for (const lumotrace::key_message& m : messages)
            for (unsigned short code : m)
                if (!lumotrace::protocol::is_enabled_key(code))
                    fail("a text mapped to code " + std::to_string(code));
        const std::string made = l.desktop->type(messages);
        const std::optional<std::string> nfc = normal_form(text);
        if (!nfc)
            fail("a text that is not UTF-8 accepted");
        // The same text, or one canonically equivalent: NFC, or a character
        // as given where only that is typable.
        if (normal_form(made) != as_typed(*nfc))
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
            if (!lumotrace::protocol::is_enabled_key(code) || !seen.insert(code).second)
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
