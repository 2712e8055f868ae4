// SPDX-License-Identifier: MIT
#include "compose.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace lumotrace {

namespace {

constexpr const char* fallback_locale = "en_US.UTF-8";

// Sequences this long and no longer are searched: dead keys stacked two
// deep on a base, or Multi_key and three more.
constexpr std::size_t longest_sequence = 4;

compose_table_handle table_for(xkb_context* context, const std::string& locale)
{
    return compose_table_handle(
        xkb_compose_table_new_from_locale(context, locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS));
}

// A keysym that may go into a sequence: its best key message, or why
// there is none.
struct candidate {
    xkb_keysym_t keysym;
    const key_choice* key;
    const std::string* reason;
};

struct sequence {
    std::vector<xkb_keysym_t> keysyms;
    std::vector<const key_choice*> keys;
    // The first keysym in it that no key message makes.
    const candidate* unreachable = nullptr;
};

std::size_t modifier_count(const std::vector<key_message>& messages)
{
    std::size_t count = 0;
    for (const key_message& m : messages)
        count += m.size() - 1;
    return count;
}

std::vector<key_message> messages(const sequence& s)
{
    std::vector<key_message> out;
    for (const key_choice* key : s.keys)
        out.push_back(key->message);
    return out;
}

// Same length: fewer modifiers, then lower codes.
bool better(const std::vector<key_message>& a, const std::vector<key_message>& b)
{
    const std::size_t a_modifiers = modifier_count(a), b_modifiers = modifier_count(b);
    if (a_modifiers != b_modifiers)
        return a_modifiers < b_modifiers;
    return a < b;
}

std::string keysym_name(xkb_keysym_t sym)
{
    char name[64];
    return xkb_keysym_get_name(sym, name, sizeof name) > 0 ? name : "a keysym";
}

// The one printable character a finished sequence makes, if that is what
// it makes.
std::optional<char32_t> composed_character(xkb_compose_state* state)
{
    char text[64];
    const int size = xkb_compose_state_get_utf8(state, text, sizeof text);
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof text)
        return std::nullopt;
    const std::vector<text_character> chars = decode_utf8({text, static_cast<std::size_t>(size)});
    if (chars.size() != 1 || !chars[0].valid)
        return std::nullopt;
    const char32_t c = chars[0].code_point;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return std::nullopt;
    return c;
}

} // namespace

std::string locale_from_environment()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return {};
}

compose_table load_compose_table(xkb_context* context, const std::string& locale)
{
    if (!locale.empty() && locale != "C" && locale != "POSIX") {
        if (compose_table_handle table = table_for(context, locale))
            return {std::move(table), locale};
    }
    if (compose_table_handle table = table_for(context, fallback_locale))
        return {std::move(table), fallback_locale};
    return {};
}

dead_key_sequences find_compositions(xkb_compose_table* table, const key_table& keys)
{
    dead_key_sequences found;
    if (!table)
        return found;
    compose_state_handle state = new_compose_state(table);

    // The keysyms key messages make, and those of the keymap's levels that
    // none makes, so that a character behind such a dead key gets a reason.
    // After the first, only messages whose modifiers leave a sequence alone.
    static const std::string breaks_sequence = "needs a modifier key that ends a dead-key sequence";
    std::vector<candidate> first, later;
    for (const auto& [sym, key] : keys.plain_keysyms()) {
        first.push_back({sym, &key, nullptr});
        auto in_sequence = keys.sequence_keysyms().find(sym);
        if (in_sequence != keys.sequence_keysyms().end())
            later.push_back({sym, &in_sequence->second, nullptr});
        else
            later.push_back({sym, nullptr, &breaks_sequence});
    }
    std::map<xkb_keysym_t, const std::string*> unreachable;
    for (const auto& [sym, reason] : keys.unreachable_keysyms())
        if (!keys.plain_keysyms().count(sym))
            unreachable.emplace(sym, &reason);
    for (const auto& [sym, reason] : unreachable) {
        first.push_back({sym, nullptr, reason});
        later.push_back({sym, nullptr, reason});
    }

    // Breadth first: every sequence of one length before any longer one,
    // extending only those the table still has as a prefix.
    std::vector<sequence> prefixes{{}};
    for (std::size_t length = 1; length <= longest_sequence && !prefixes.empty(); ++length) {
        std::vector<sequence> longer;
        std::map<char32_t, std::vector<key_message>> found_now;
        for (const sequence& prefix : prefixes) {
            for (const candidate& next_key : length == 1 ? first : later) {
                xkb_compose_state_reset(state.get());
                for (xkb_keysym_t s : prefix.keysyms)
                    xkb_compose_state_feed(state.get(), s);
                if (xkb_compose_state_feed(state.get(), next_key.keysym) == XKB_COMPOSE_FEED_IGNORED)
                    continue;
                const xkb_compose_status status = xkb_compose_state_get_status(state.get());
                if (status != XKB_COMPOSE_COMPOSING && status != XKB_COMPOSE_COMPOSED)
                    continue;
                sequence next = prefix;
                next.keysyms.push_back(next_key.keysym);
                if (next_key.key)
                    next.keys.push_back(next_key.key);
                else if (!next.unreachable)
                    next.unreachable = &next_key;
                if (status == XKB_COMPOSE_COMPOSING) {
                    longer.push_back(std::move(next));
                    continue;
                }
                const std::optional<char32_t> c = composed_character(state.get());
                if (!c || keys.character(*c) || found.sequences.count(*c))
                    continue;
                if (next.unreachable) {
                    const std::string name = keysym_name(next.unreachable->keysym);
                    found.reasons.try_emplace(*c, "a dead-key sequence with " + name + " makes it, but " + name +
                                                      " " + *next.unreachable->reason);
                    continue;
                }
                std::vector<key_message> m = messages(next);
                auto [it, inserted] = found_now.try_emplace(*c, m);
                if (!inserted && better(m, it->second))
                    it->second = std::move(m);
            }
        }
        for (auto& [c, m] : found_now) {
            found.sequences.emplace(c, std::move(m));
            found.reasons.erase(c);
        }
        prefixes = std::move(longer);
    }
    return found;
}

} // namespace lumotrace
