#include "compose.hpp"

#include "utf8.hpp"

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

struct sequence {
    std::vector<xkb_keysym_t> keysyms;
    std::vector<const key_choice*> keys;
};

std::size_t modifier_count(const sequence& s)
{
    std::size_t count = 0;
    for (const key_choice* key : s.keys)
        count += key->message.size() - 1;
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
bool better(const sequence& a, const std::vector<key_message>& b_messages)
{
    std::size_t b_modifiers = 0;
    for (const key_message& m : b_messages)
        b_modifiers += m.size() - 1;
    const std::size_t a_modifiers = modifier_count(a);
    if (a_modifiers != b_modifiers)
        return a_modifiers < b_modifiers;
    return messages(a) < b_messages;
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

std::map<char32_t, std::vector<key_message>> find_compositions(xkb_compose_table* table, const key_table& keys)
{
    std::map<char32_t, std::vector<key_message>> found;
    if (!table)
        return found;
    compose_state_handle state(xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS));
    if (!state)
        throw std::bad_alloc();

    // Breadth first: every sequence of one length before any longer one,
    // extending only those the table still has as a prefix.
    std::vector<sequence> prefixes{{}};
    for (std::size_t length = 1; length <= longest_sequence && !prefixes.empty(); ++length) {
        std::vector<sequence> longer;
        std::map<char32_t, std::size_t> found_now;
        for (const sequence& prefix : prefixes) {
            for (const auto& [sym, key] : keys.plain_keysyms()) {
                xkb_compose_state_reset(state.get());
                for (xkb_keysym_t s : prefix.keysyms)
                    xkb_compose_state_feed(state.get(), s);
                if (xkb_compose_state_feed(state.get(), sym) == XKB_COMPOSE_FEED_IGNORED)
                    continue;
                const xkb_compose_status status = xkb_compose_state_get_status(state.get());
                if (status != XKB_COMPOSE_COMPOSING && status != XKB_COMPOSE_COMPOSED)
                    continue;
                sequence next = prefix;
                next.keysyms.push_back(sym);
                next.keys.push_back(&key);
                if (status == XKB_COMPOSE_COMPOSING) {
                    longer.push_back(std::move(next));
                    continue;
                }
                const std::optional<char32_t> c = composed_character(state.get());
                if (!c || keys.character(*c))
                    continue;
                auto it = found.find(*c);
                if (it == found.end()) {
                    found.emplace(*c, messages(next));
                    found_now.emplace(*c, length);
                } else if (found_now.count(*c) && better(next, it->second)) {
                    it->second = messages(next);
                }
            }
        }
        prefixes = std::move(longer);
    }
    return found;
}

} // namespace lumotrace
