// SPDX-License-Identifier: MIT
#include "lumotrace/keymap.hpp"

#include "chord.hpp"
#include "compose.hpp"
#include "key_table.hpp"
#include "utf8.hpp"
#include "xkb_handles.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

namespace lumotrace {

namespace {

constexpr unsigned short return_key = 28;
constexpr unsigned short tab_key = 15;

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// "de", "us(dvorak)", as the keymap is named in messages.
std::string layout_name(const keymap_names& names)
{
    return names.variant.empty() ? names.layout : names.layout + "(" + names.variant + ")";
}

double milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

context_handle new_context()
{
    // Exactly the names given: not filled in from XKB_DEFAULT_*.
    context_handle context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context)
        throw keymap_error("cannot create an XKB context");
    // The caller reports a failure in its own words.
    if (environment("XKB_LOG_LEVEL").empty())
        xkb_context_set_log_level(context.get(), XKB_LOG_LEVEL_CRITICAL);
    return context;
}

keymap_handle compile(xkb_context* context, const keymap_names& names)
{
    std::string what = "layout " + names.layout;
    if (!names.variant.empty())
        what += " variant " + names.variant;
    if (!names.options.empty())
        what += " options " + names.options;
    if (names.layout.find(',') != std::string::npos || names.variant.find(',') != std::string::npos)
        throw keymap_error("cannot compile the keymap for " + what + ": give one layout");
    const xkb_rule_names rules{"evdev", "pc105", names.layout.c_str(), names.variant.c_str(),
                               names.options.c_str()};
    keymap_handle keymap(xkb_keymap_new_from_names(context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        throw keymap_error("cannot compile the keymap for " + what);
    return keymap;
}

} // namespace

// As libxkbcommon reads them: the variant only with a layout, since the
// two go together; the options on their own.
keymap_names keymap_names_from_environment()
{
    keymap_names names;
    names.options = environment("XKB_DEFAULT_OPTIONS");
    const std::string layout = environment("XKB_DEFAULT_LAYOUT");
    if (layout.empty())
        return names;
    if (layout.find(',') != std::string::npos)
        throw std::invalid_argument("XKB_DEFAULT_LAYOUT is a list of layouts (" + layout + "): give one");
    names.layout = layout;
    names.variant = environment("XKB_DEFAULT_VARIANT");
    if (names.variant.find(',') != std::string::npos)
        throw std::invalid_argument("XKB_DEFAULT_VARIANT is a list of variants (" + names.variant + "): give one");
    return names;
}

struct keymap::impl {
    keymap_names names;
    std::string layout;
    keymap_startup_times times;
    context_handle context;
    keymap_handle xkb;
    compose_table compose;
    std::optional<key_table> keys;
    dead_key_sequences compositions;
};

keymap::keymap(const keymap_names& names) : impl_(std::make_unique<impl>())
{
    impl& m = *impl_;
    m.names = names;
    if (m.names.layout.empty())
        m.names.layout = "us";
    m.layout = layout_name(m.names);

    auto start = std::chrono::steady_clock::now();
    m.context = new_context();
    m.xkb = compile(m.context.get(), m.names);
    m.times.compile_ms = milliseconds_since(start);

    start = std::chrono::steady_clock::now();
    m.compose = load_compose_table(m.context.get(), locale_from_environment());
    m.times.compose_ms = milliseconds_since(start);

    start = std::chrono::steady_clock::now();
    m.keys.emplace(m.xkb.get(), m.compose.table.get());
    m.compositions = find_compositions(m.compose.table.get(), *m.keys);
    m.times.reverse_table_ms = milliseconds_since(start);
}

keymap::~keymap() = default;
keymap::keymap(keymap&&) noexcept = default;
keymap& keymap::operator=(keymap&&) noexcept = default;

std::vector<key_message> keymap::map_text(std::string_view utf8) const
{
    const std::vector<text_character> text = decode_utf8(utf8);
    std::vector<key_message> messages;
    std::vector<untypable_character> untypable;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const text_character& t = text[i];
        const std::size_t position = i + 1;
        if (!t.valid) {
            untypable.push_back({t.code_point, position, invalid_utf8_reason});
            continue;
        }
        const char32_t c = t.code_point;
        if (c == U'\r' || c == U'\n') {
            // "\r\n" is one line end, like "\n" and "\r" alone.
            if (c == U'\r' && i + 1 < text.size() && text[i + 1].valid && text[i + 1].code_point == U'\n')
                ++i;
            messages.push_back({return_key});
        } else if (c == U'\t') {
            messages.push_back({tab_key});
        } else if (const key_message* message = impl_->keys->character(c)) {
            messages.push_back(*message);
        } else if (auto it = impl_->compositions.sequences.find(c); it != impl_->compositions.sequences.end()) {
            messages.insert(messages.end(), it->second.begin(), it->second.end());
        } else {
            untypable.push_back({c, position, why_untypable(c)});
        }
    }
    if (!untypable.empty())
        throw untypable_text(std::move(untypable));
    return messages;
}

key_message keymap::map_chord(std::string_view chord) const
{
    return chord_message(*impl_->keys, chord, impl_->layout);
}

const keymap_names& keymap::names() const
{
    return impl_->names;
}

const std::string& keymap::compose_locale() const
{
    return impl_->compose.locale;
}

const keymap_startup_times& keymap::startup_times() const
{
    return impl_->times;
}

std::vector<char32_t> keymap::typable_characters() const
{
    std::vector<char32_t> characters;
    impl_->keys->for_each_character([&](char32_t c) { characters.push_back(c); });
    for (const auto& [c, messages] : impl_->compositions.sequences)
        characters.push_back(c);
    std::sort(characters.begin(), characters.end());
    return characters;
}

std::string keymap::why_untypable(char32_t c) const
{
    if (c == U'\r' || c == U'\n' || c == U'\t' || impl_->keys->character(c) || impl_->compositions.sequences.count(c))
        return {};
    if (control_character(c))
        return "a control character";
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return "not a Unicode character";
    std::string reason = impl_->keys->character_reason(c);
    if (!reason.empty())
        return reason;
    if (auto it = impl_->compositions.reasons.find(c); it != impl_->compositions.reasons.end())
        return it->second;
    return "no key of " + impl_->layout + " makes it" + (impl_->compose.table ? ", nor a dead-key sequence" : "");
}

} // namespace lumotrace
