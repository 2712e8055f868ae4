// SPDX-License-Identifier: MIT
#include "lumotrace/keymap.hpp"

#include "chord.hpp"
#include "compose.hpp"
#include "evdev_keycodes.hpp"
#include "key_table.hpp"
#include "normal_form.hpp"
#include "other_groups.hpp"
#include "utf8.hpp"
#include "xkb_handles.hpp"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

namespace lumotrace {

namespace {


std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The element of a comma-separated list for the group; "" past its end.
std::string element(const std::string& list, unsigned group)
{
    std::size_t begin = 0;
    for (unsigned i = 0; i < group; ++i) {
        begin = list.find(',', begin);
        if (begin == std::string::npos)
            return "";
        ++begin;
    }
    return list.substr(begin, list.find(',', begin) - begin);
}

// "de", "us(dvorak)", as the keymap's group is named in messages; for a
// keymap without names, the group's name in it.
std::string layout_name(const keymap_origin& origin, xkb_keymap* keymap)
{
    if (origin.layout.empty()) {
        const char* name = xkb_keymap_layout_get_name(keymap, origin.group);
        return name && *name ? name : "the keymap of " + origin.source;
    }
    const std::string layout = element(origin.layout, origin.group);
    const std::string variant = element(origin.variant, origin.group);
    return variant.empty() ? layout : layout + "(" + variant + ")";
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
    const xkb_rule_names rules{"evdev", names.model.c_str(), names.layout.c_str(), names.variant.c_str(),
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
    names.layout = layout;
    names.variant = environment("XKB_DEFAULT_VARIANT");
    return names;
}

struct keymap::impl {
    keymap_origin origin;
    std::string layout;
    keymap_startup_times times;
    context_handle context;
    keymap_handle xkb;
    compose_table compose;
    std::optional<key_table> keys;
    dead_key_sequences compositions;
    std::map<char32_t, std::string> other_groups;

    // A keymap that the desktop holds, read into a fresh context; it must
    // number its keys as evdev does, as the server's keyboard does.
    template <typename Read>
    void read(keymap_origin from, const std::string& failure, Read read_keymap)
    {
        origin = std::move(from);
        const auto start = std::chrono::steady_clock::now();
        context = new_context();
        xkb.reset(read_keymap(context.get()));
        if (!xkb)
            throw keymap_error(failure + " " + origin.source);
        check_evdev_keycodes(xkb.get(), origin.source);
        times.compile_ms = milliseconds_since(start);
    }

    // The rest of the work once the keymap is compiled.
    void prepare(unsigned group);
};

void keymap::impl::prepare(unsigned group)
{
    origin.groups = xkb_keymap_num_layouts(xkb.get());
    if (group >= origin.groups)
        throw keymap_error("the keymap of " + origin.source + " has " + std::to_string(origin.groups) +
                           " groups, not a group " + std::to_string(group + 1));
    origin.group = group;
    const char* name = xkb_keymap_layout_get_name(xkb.get(), group);
    origin.group_name = name ? name : "";
    layout = layout_name(origin, xkb.get());

    auto start = std::chrono::steady_clock::now();
    compose = load_compose_table(context.get(), locale_from_environment());
    times.compose_ms = milliseconds_since(start);

    start = std::chrono::steady_clock::now();
    keys.emplace(xkb.get(), compose.table.get(), group);
    compositions = find_compositions(compose.table.get(), *keys);
    other_groups = characters_of_other_groups(xkb.get(), group);
    times.reverse_table_ms = milliseconds_since(start);
}

keymap::keymap(std::unique_ptr<impl> compiled) : impl_(std::move(compiled)) {}

keymap::keymap(const keymap_names& names, keymap_origin origin, unsigned group) : impl_(std::make_unique<impl>())
{
    impl& m = *impl_;
    keymap_names used = names;
    if (used.layout.empty())
        used.layout = "us";
    if (used.model.empty())
        used.model = "pc105";
    m.origin = std::move(origin);
    m.origin.rules = "evdev";
    m.origin.model = used.model;
    m.origin.layout = used.layout;
    m.origin.variant = used.variant;
    m.origin.options = used.options;

    const auto start = std::chrono::steady_clock::now();
    m.context = new_context();
    m.xkb = compile(m.context.get(), used);
    m.times.compile_ms = milliseconds_since(start);
    m.prepare(group);
}

keymap keymap::from_string(const std::string& text, keymap_origin origin, unsigned group)
{
    auto m = std::make_unique<impl>();
    m->read(std::move(origin), "cannot compile the keymap of", [&text](xkb_context* context) {
        return xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                          XKB_KEYMAP_COMPILE_NO_FLAGS);
    });
    m->prepare(group);
    return keymap(std::move(m));
}

keymap keymap::from_x11_device(xcb_connection_t* connection, std::int32_t device, keymap_origin origin,
                               std::int32_t group_of)
{
    auto m = std::make_unique<impl>();
    origin.x11_device = device;
    m->read(std::move(origin), "cannot read the keymap of", [connection, device](xkb_context* context) {
        return xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    });
    // The device's keymap with the keyboard's state: the group, wrapped
    // into the keymap's as the X server wraps it.
    const state_handle state(xkb_x11_state_new_from_device(m->xkb.get(), connection, group_of));
    if (!state)
        throw keymap_error("cannot read the keyboard state of " + m->origin.source);
    m->prepare(xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE));
    return keymap(std::move(m));
}

keymap::~keymap() = default;
keymap::keymap(keymap&&) noexcept = default;
keymap& keymap::operator=(keymap&&) noexcept = default;

namespace {

// The refusal of a text: each distinct character once, with its count.
class untypable_list {
public:
    bool empty() const { return characters_.empty(); }

    template <typename Reason>
    void add(char32_t c, bool invalid_utf8, std::size_t position, Reason reason)
    {
        auto [it, inserted] = index_.try_emplace({invalid_utf8, c}, characters_.size());
        if (inserted)
            characters_.push_back({c, position, reason(), invalid_utf8});
        else
            ++characters_[it->second].count;
    }

    [[noreturn]] void raise() { throw untypable_text(std::move(characters_)); }

private:
    std::map<std::pair<bool, char32_t>, std::size_t> index_;
    std::vector<untypable_character> characters_;
};

} // namespace

key_messages keymap::map_text(std::string_view utf8) const
{
    const impl& m = *impl_;
    key_messages messages;
    // Most characters take a code or two and an end; room that is not
    // written to costs no memory.
    messages.reserve(3 * utf8.size() + 1);
    untypable_list untypable;
    bool after_cr = false;
    const auto map_character = [&](char32_t c, std::size_t position) {
        const bool line_feed_after_cr = after_cr && c == U'\n';
        after_cr = c == U'\r';
        if (c == U'\r' || c == U'\n') {
            // "\r\n" is one line end, like "\n" and "\r" alone.
            if (!line_feed_after_cr)
                messages.push_back({KEY_ENTER});
        } else if (c == U'\t') {
            messages.push_back({KEY_TAB});
        } else if (const key_choice* choice = m.keys->character(c)) {
            choice->append_to(messages);
        } else if (auto it = m.compositions.sequences.find(c); it != m.compositions.sequences.end()) {
            messages.append(it->second);
        } else {
            untypable.add(c, false, position, [&] { return why_untypable(c); });
        }
    };
    const auto typable = [&](char32_t c) {
        return m.keys->character(c) || m.compositions.sequences.count(c);
    };
    const auto on_the_keymap = [&](char32_t c) {
        return typable(c) || !m.keys->character_reason(c).empty() || m.compositions.reasons.count(c);
    };
    const auto all_typable = [&](const std::u32string& characters) {
        return std::all_of(characters.begin(), characters.end(), [&](char32_t c) {
            return c == U'\r' || c == U'\n' || c == U'\t' || typable(c);
        });
    };

    normal_form_reader reader(utf8);
    text_stretch stretch;
    while (reader.next(stretch)) {
        if (stretch.invalid_utf8) {
            after_cr = false;
            untypable.add(stretch.characters[0], true, stretch.position, [] { return std::string("invalid UTF-8"); });
            continue;
        }
        // A character that NFC makes another (the ohm sign the letter
        // omega) stays as given where only that is typable, or where the
        // keymap has it but cannot type it: then that is the reason given.
        const bool as_given =
            stretch.changed && !all_typable(stretch.characters) &&
            std::all_of(stretch.given.begin(), stretch.given.end(), on_the_keymap);
        const std::u32string& characters = as_given ? stretch.given : stretch.characters;
        const bool exact = !stretch.changed || as_given;
        // A letter with marks that have no composed form: a key for each,
        // else the dead-key sequence that makes them all.
        if (characters.size() > 1 && !std::all_of(characters.begin(), characters.end(), typable)) {
            if (auto it = m.compositions.texts.find(characters); it != m.compositions.texts.end()) {
                after_cr = false;
                messages.append(it->second);
                continue;
            }
        }
        for (std::size_t i = 0; i < characters.size(); ++i)
            map_character(characters[i], exact ? stretch.position + i : stretch.position);
    }
    if (!untypable.empty())
        untypable.raise();
    return messages;
}

key_message keymap::map_chord(std::string_view chord) const
{
    return chord_message(*impl_->keys, chord, impl_->layout);
}

std::vector<std::string> keymap::chord_notes(std::string_view chord) const
{
    return lumotrace::chord_notes(*impl_->keys, chord, impl_->layout);
}

const keymap_origin& keymap::origin() const
{
    return impl_->origin;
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
    for (const auto& [c, sequence] : impl_->compositions.sequences)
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
    if (auto it = impl_->other_groups.find(c); it != impl_->other_groups.end())
        return it->second;
    return "no key of " + impl_->layout + " makes it" + (impl_->compose.table ? ", nor a dead-key sequence" : "");
}

} // namespace lumotrace
