// SPDX-License-Identifier: MIT
// Every layout and variant that xkb-data lists: every character its keys
// make with the locks off, and every dead-key composition found for it,
// goes through the library and back through a fresh libxkbcommon state.
// What cannot be typed is listed with its reason; anything typed wrong
// fails. LUMOTRACE_LAYOUT_SAMPLE=N checks only every Nth pair (the
// emulated builds set it); LUMOTRACE_LAYOUT_REPORT=FILE writes every
// unreachable character of every pair there.
#include "lumotrace/keymap.hpp"
#include "lumotrace/protocol.hpp"
#include "xkb_desktop.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>
#include <xkbcommon/xkbregistry.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using lumotrace::keymap;
using lumotrace::keymap_names;

using lumotrace::testing::utf8;

namespace {

bool control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

std::string shown(char32_t c)
{
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    // Combining marks and spaces are named by code point, the rest shown.
    if (c == ' ' || c == 0xA0 || (c >= 0x300 && c < 0x370) || (c >= 0x2000 && c <= 0x200F) || c == 0x202F)
        return code;
    return utf8(c);
}

// The text in NFC, as the library types it.
std::string normal_form(const std::string& text)
{
    utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
    const std::string out = nfc ? reinterpret_cast<const char*>(nfc) : "";
    std::free(nfc);
    return out;
}

// Whether a character after the text leaves both as they are in NFC: a
// combining mark may compose with a letter before it, even across other
// marks.
bool stays_apart(const std::string& text, char32_t c)
{
    const std::string both = text + utf8(c);
    return normal_form(both) == both;
}

std::vector<keymap_names> layout_pairs()
{
    rxkb_context* registry = rxkb_context_new(RXKB_CONTEXT_NO_FLAGS);
    std::vector<keymap_names> pairs;
    if (registry && rxkb_context_parse(registry, "evdev")) {
        for (rxkb_layout* l = rxkb_layout_first(registry); l; l = rxkb_layout_next(l)) {
            const char* variant = rxkb_layout_get_variant(l);
            pairs.push_back({rxkb_layout_get_name(l), variant ? variant : "", ""});
        }
    }
    rxkb_context_unref(registry);
    return pairs;
}

// The characters on the server's keys at levels some lock-free modifiers
// select, and the keysyms there; the characters only behind a lock or on
// keys the server's keyboard lacks.
struct keymap_contents {
    std::set<char32_t> characters;
    std::set<xkb_keysym_t> keysyms;
    std::set<char32_t> elsewhere;
};

keymap_contents contents(xkb_keymap* map)
{
    const auto bit = [&](const char* name) -> xkb_mod_mask_t {
        const xkb_mod_index_t index = xkb_keymap_mod_get_index(map, name);
        return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << index;
    };
    const xkb_mod_mask_t locks = bit(XKB_MOD_NAME_CAPS) | bit(XKB_MOD_NAME_NUM) | bit("NumLock");
    keymap_contents out;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(map); key <= xkb_keymap_max_keycode(map); ++key) {
        if (xkb_keymap_num_layouts_for_key(map, key) == 0)
            continue;
        for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(map, key, 0); ++level) {
            xkb_mod_mask_t masks[32];
            const std::size_t count = xkb_keymap_key_get_mods_for_level(map, key, 0, level, masks, 32);
            const bool lock_free =
                std::any_of(masks, masks + count, [&](xkb_mod_mask_t m) { return (m & locks) == 0; });
            const xkb_keysym_t* syms;
            if (xkb_keymap_key_get_syms_by_level(map, key, 0, level, &syms) != 1)
                continue;
            const char32_t c = xkb_keysym_to_utf32(syms[0]);
            if (key >= 8 && lumotrace::protocol::is_enabled_key(key - 8) && lock_free) {
                out.keysyms.insert(syms[0]);
                if (c != 0 && !control(c))
                    out.characters.insert(c);
            } else if (c != 0 && !control(c)) {
                out.elsewhere.insert(c);
            }
        }
    }
    return out;
}

// The characters that a dead key (or Multi_key) and what follows make with
// these keysyms, sequences of any length the table holds: depth first,
// each prefix fed again from a fresh state for every keysym after it.
std::set<char32_t> compositions(xkb_compose_table* table, const std::set<xkb_keysym_t>& keysyms)
{
    std::set<char32_t> found;
    if (!table)
        return found;
    xkb_compose_state* state = xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS);
    const auto take = [&] {
        char text[64];
        xkb_compose_state_get_utf8(state, text, sizeof text);
        const std::string s = text;
        // One character only: decode the first and check it is all.
        char32_t c = 0;
        const auto b = static_cast<unsigned char>(s.empty() ? 0 : s[0]);
        const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (s.empty() || s.size() != length)
            return;
        c = length == 1 ? b : b & (0xFF >> (length + 1));
        for (std::size_t i = 1; i < length; ++i)
            c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        if (!control(c))
            found.insert(c);
    };
    std::vector<xkb_keysym_t> prefix;
    const std::function<void()> extend = [&] {
        for (xkb_keysym_t next : keysyms) {
            xkb_compose_state_reset(state);
            for (xkb_keysym_t s : prefix)
                xkb_compose_state_feed(state, s);
            // Modifiers leave the state as it is: nothing to extend.
            if (xkb_compose_state_feed(state, next) == XKB_COMPOSE_FEED_IGNORED)
                continue;
            const xkb_compose_status status = xkb_compose_state_get_status(state);
            if (status == XKB_COMPOSE_COMPOSED) {
                take();
            } else if (status == XKB_COMPOSE_COMPOSING) {
                prefix.push_back(next);
                extend();
                prefix.pop_back();
            }
        }
    };
    extend();
    xkb_compose_state_unref(state);
    return found;
}

// The keysyms that modifier keys held, perhaps after a message that
// latches, give on the server's keys with nothing left behind, tried by
// pressing them as the server does: only those asked for.
class presses {
public:
    presses(xkb_keymap* map, xkb_compose_table* compose) : map_(map), compose_(compose)
    {
        for (unsigned code = 1; code <= 119; ++code) {
            if (!lumotrace::protocol::is_enabled_key(code))
                continue;
            xkb_state* s = xkb_state_new(map_);
            if (xkb_state_key_get_utf32(s, code + 8) == 0) {
                xkb_state_update_key(s, code + 8, XKB_KEY_DOWN);
                if (xkb_state_serialize_mods(s, XKB_STATE_MODS_DEPRESSED) != 0 && !leaves_state(s))
                    modifiers_.push_back(code);
            }
            xkb_state_unref(s);
        }
        // At most three of them held (Shift, level 3 and level 5 give 8).
        sets_.push_back({});
        for (std::size_t a = 0; a < modifiers_.size(); ++a) {
            sets_.push_back({modifiers_[a]});
            for (std::size_t b = a + 1; b < modifiers_.size(); ++b) {
                sets_.push_back({modifiers_[a], modifiers_[b]});
                for (std::size_t c = b + 1; c < modifiers_.size(); ++c)
                    sets_.push_back({modifiers_[a], modifiers_[b], modifiers_[c]});
            }
        }
        // Latches: a set and a key that make no text and leave only a latch.
        latches_.push_back({});
        for (const auto& set : sets_) {
            for (unsigned code = 1; code <= 119; ++code) {
                if (!lumotrace::protocol::is_enabled_key(code))
                    continue;
                lumotrace::key_message m(set.begin(), set.end());
                m.push_back(static_cast<unsigned short>(code));
                xkb_state* s = replay({m});
                if (xkb_state_serialize_mods(s, XKB_STATE_MODS_LATCHED) != 0 &&
                    xkb_state_serialize_mods(s, XKB_STATE_MODS_LOCKED) == 0 &&
                    xkb_state_serialize_layout(s, XKB_STATE_LAYOUT_LOCKED) == 0)
                    latches_.push_back(m);
                xkb_state_unref(s);
            }
        }
    }

    // Every keysym that comes out so.
    std::set<xkb_keysym_t> reached() const
    {
        std::set<xkb_keysym_t> out;
        for (const auto& latch : latches_)
            for (const auto& set : sets_)
                for (unsigned code = 1; code <= 119; ++code) {
                    if (!lumotrace::protocol::is_enabled_key(code))
                        continue;
                    lumotrace::key_message m(set.begin(), set.end());
                    if (std::find(m.begin(), m.end(), code) != m.end())
                        continue;
                    m.push_back(static_cast<unsigned short>(code));
                    std::vector<lumotrace::key_message> messages;
                    if (!latch.empty())
                        messages.push_back(latch);
                    messages.push_back(m);
                    xkb_keysym_t sym = XKB_KEY_NoSymbol;
                    xkb_state* s = replay(messages, &sym);
                    if (!leaves_state(s))
                        out.insert(sym);
                    xkb_state_unref(s);
                }
        return out;
    }

private:
    static bool leaves_state(xkb_state* s)
    {
        return xkb_state_serialize_mods(s, XKB_STATE_MODS_LATCHED) != 0 ||
               xkb_state_serialize_mods(s, XKB_STATE_MODS_LOCKED) != 0 ||
               xkb_state_serialize_layout(s, XKB_STATE_LAYOUT_LATCHED) != 0 ||
               xkb_state_serialize_layout(s, XKB_STATE_LAYOUT_LOCKED) != 0;
    }

    // All presses, then all releases, message by message; the keysym of the
    // last message's last key as it is pressed, or none where a key before
    // it makes text.
    xkb_state* replay(const std::vector<lumotrace::key_message>& messages, xkb_keysym_t* last = nullptr) const
    {
        xkb_state* s = xkb_state_new(map_);
        xkb_compose_state* composing = compose_ ? xkb_compose_state_new(compose_, XKB_COMPOSE_STATE_NO_FLAGS) : nullptr;
        bool text_before = false;
        for (const auto& m : messages) {
            for (unsigned short code : m) {
                const xkb_keysym_t sym = xkb_state_key_get_one_sym(s, code + 8);
                if (last)
                    *last = text_before ? XKB_KEY_NoSymbol : sym;
                // Text, or a keysym that starts a Compose sequence, before.
                text_before = text_before || xkb_state_key_get_utf32(s, code + 8) != 0;
                if (composing) {
                    xkb_compose_state_feed(composing, sym);
                    text_before = text_before || xkb_compose_state_get_status(composing) != XKB_COMPOSE_NOTHING;
                }
                xkb_state_update_key(s, code + 8, XKB_KEY_DOWN);
            }
            for (unsigned short code : m)
                xkb_state_update_key(s, code + 8, XKB_KEY_UP);
        }
        xkb_compose_state_unref(composing);
        return s;
    }

    xkb_keymap* map_;
    xkb_compose_table* compose_;
    std::vector<unsigned> modifiers_;
    std::vector<std::vector<unsigned>> sets_;
    std::vector<lumotrace::key_message> latches_;
};

// The keysyms of the keymap that give the character.
std::set<xkb_keysym_t> keysyms_of(xkb_keymap* map, char32_t c)
{
    std::set<xkb_keysym_t> out;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(map); key <= xkb_keymap_max_keycode(map); ++key)
        for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(map, key, 0); ++level) {
            const xkb_keysym_t* syms;
            if (xkb_keymap_key_get_syms_by_level(map, key, 0, level, &syms) == 1 && xkb_keysym_to_utf32(syms[0]) == c)
                out.insert(syms[0]);
        }
    return out;
}

struct pair_result {
    std::string name;
    bool compiled = false;
    std::size_t checked = 0, typed = 0;
    // Of the characters made with the locks off on the server's keys, or by
    // a dead-key sequence.
    std::vector<std::pair<char32_t, std::string>> unreachable;
    // Of those only behind a lock or on other keys.
    std::vector<std::pair<char32_t, std::string>> elsewhere;
    std::vector<std::string> failures;
};

std::string name_of(const keymap_names& names)
{
    return names.variant.empty() ? names.layout : names.layout + "(" + names.variant + ")";
}

pair_result check(const keymap_names& names)
{
    pair_result result;
    result.name = name_of(names);
    std::unique_ptr<keymap> map;
    try {
        map = std::make_unique<keymap>(names);
    } catch (const lumotrace::keymap_error&) {
        return result;
    }
    result.compiled = true;
    const lumotrace::testing::xkb_desktop desktop(names, map->compose_locale());
    const keymap_contents keys = contents(desktop.keymap());
    std::set<char32_t> characters = keys.characters;
    const std::set<char32_t> composed = compositions(desktop.compose_table(), keys.keysyms);
    characters.insert(composed.begin(), composed.end());
    // What the library finds on its own is checked too.
    for (char32_t c : map->typable_characters())
        characters.insert(c);

    for (char32_t c : keys.elsewhere) {
        if (characters.count(c))
            continue;
        try {
            map->map_text(utf8(c));
            result.failures.push_back(result.name + ": " + shown(c) + " is typed, but only behind a lock or elsewhere");
        } catch (const lumotrace::untypable_text& e) {
            result.elsewhere.emplace_back(c, e.characters().at(0).reason);
        }
    }

    std::string all;
    lumotrace::key_messages all_messages;
    for (char32_t c : characters) {
        ++result.checked;
        lumotrace::key_messages messages;
        try {
            messages = map->map_text(utf8(c));
        } catch (const lumotrace::untypable_text& e) {
            result.unreachable.emplace_back(c, e.characters().at(0).reason);
            continue;
        }
        const std::string made = desktop.type(messages);
        // As given, or in NFC where the keymap types that.
        if (made != utf8(c) && made != normal_form(utf8(c))) {
            std::string codes;
            for (const auto& m : messages)
                codes += lumotrace::to_json(m);
            result.failures.push_back(result.name + ": " + shown(c) + " typed as '" + made + "' by " + codes);
            continue;
        }
        ++result.typed;
        if (!stays_apart(all.substr(all.size() < 32 ? 0 : all.size() - 32), c))
            continue;
        all += made;
        all_messages.append(messages);
    }
    // Every reason true. A character of the keymap's own levels, or one a
    // sequence of its keysyms makes, has a reason of its own; one that
    // needs a modifier no key sets or latches has no way to it, nor has the
    // keysym a sequence needs.
    const std::string no_modifier = "needs a modifier that no key of the server's keyboard sets or latches";
    const std::string sequence = "a dead-key sequence with ";
    std::optional<std::set<xkb_keysym_t>> reached;
    for (const auto& list : {result.unreachable, result.elsewhere})
        for (const auto& [c, reason] : list) {
            if ((keys.characters.count(c) || keys.elsewhere.count(c) || composed.count(c)) &&
                reason.rfind("no key of", 0) == 0)
                result.failures.push_back(result.name + ": " + shown(c) + " is on a key or made by a sequence but refused: " + reason);
            std::set<xkb_keysym_t> wanted;
            if (reason == no_modifier) {
                wanted = keysyms_of(desktop.keymap(), c);
            } else if (reason.rfind(sequence, 0) == 0 && reason.size() > no_modifier.size() &&
                       reason.compare(reason.size() - no_modifier.size(), no_modifier.size(), no_modifier) == 0) {
                const std::string name = reason.substr(sequence.size(), reason.find(' ', sequence.size()) - sequence.size());
                wanted.insert(xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS));
            }
            if (wanted.empty())
                continue;
            if (!reached)
                reached = presses(desktop.keymap(), desktop.compose_table()).reached();
            if (std::any_of(wanted.begin(), wanted.end(), [&](xkb_keysym_t k) { return reached->count(k) > 0; }))
                result.failures.push_back(result.name + ": " + shown(c) + " is refused, but keys reach it: " + reason);
        }
    // All of them in one text: no character disturbs the next.
    if (map->map_text(all) != all_messages)
        result.failures.push_back(result.name + ": the whole text maps otherwise than its characters");
    else if (result.failures.empty() && desktop.type(all_messages) != all)
        result.failures.push_back(result.name + ": the whole text types otherwise than its characters");
    return result;
}

std::vector<keymap_names> sample(std::vector<keymap_names> pairs)
{
    const char* every = std::getenv("LUMOTRACE_LAYOUT_SAMPLE");
    const std::size_t n = every ? std::strtoul(every, nullptr, 10) : 1;
    if (n <= 1)
        return pairs;
    std::vector<keymap_names> some;
    for (std::size_t i = 0; i < pairs.size(); i += n)
        some.push_back(pairs[i]);
    return some;
}

std::string listed(const std::set<char32_t>& characters)
{
    std::string out;
    std::size_t count = 0;
    for (char32_t c : characters) {
        if (++count > 40) {
            out += " … " + std::to_string(characters.size() - 40) + " more";
            break;
        }
        // Table cells: the characters markdown would take as markup, escaped.
        const std::string text = shown(c);
        out += (count > 1 ? " " : "") + (text == "|" || text == "`" || text == "*" || text == "_" || text == "\\" ? "\\" + text : text);
    }
    return out;
}

// The reason without the keysym or text it names, so that the summary
// has a line per kind of reason.
std::string kind_of(const std::string& reason)
{
    const std::string sequence = "a dead-key sequence with ";
    if (reason.rfind(sequence, 0) == 0) {
        const std::size_t but = reason.find(" makes it, but ");
        const std::string keysym = reason.substr(sequence.size(), but - sequence.size());
        return "only a dead-key sequence makes it, and a keysym in it " +
               reason.substr(but + 15 + keysym.size() + 1);
    }
    if (reason.rfind("its key types \"", 0) == 0)
        return "its key types several characters through the Compose table";
    if (reason.rfind("no key of ", 0) == 0)
        return "no key of the layout makes it" + reason.substr(reason.find(" makes it") + 9);
    return reason;
}

TEST(all_layouts, type_every_character_they_make)
{
    setenv("LC_ALL", "en_US.UTF-8", 1);
    const std::vector<keymap_names> all_pairs = layout_pairs();
    ASSERT_FALSE(all_pairs.empty()) << "xkb-data's evdev.xml lists no layouts";
    const std::vector<keymap_names> pairs = sample(all_pairs);

    std::vector<pair_result> results(pairs.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < pairs.size();)
                results[i] = check(pairs[i]);
        });
    for (std::thread& w : workers)
        w.join();

    std::size_t compiled = 0, whole = 0, checked = 0, typed = 0, elsewhere = 0;
    std::vector<std::string> not_compiled;
    struct reason_summary {
        std::set<std::string> pairs;
        std::set<char32_t> characters;
        std::size_t count = 0;
    };
    std::map<std::string, reason_summary> reasons, elsewhere_reasons;
    for (const pair_result& r : results) {
        for (const std::string& f : r.failures)
            ADD_FAILURE() << f;
        if (!r.compiled) {
            not_compiled.push_back(r.name);
            continue;
        }
        ++compiled;
        checked += r.checked;
        typed += r.typed;
        elsewhere += r.elsewhere.size();
        whole += r.unreachable.empty() && r.failures.empty();
        for (const auto& [list, summary] : {std::pair{&r.unreachable, &reasons}, {&r.elsewhere, &elsewhere_reasons}})
            for (const auto& [c, reason] : *list) {
                reason_summary& s = (*summary)[kind_of(reason)];
                s.pairs.insert(r.name);
                s.characters.insert(c);
                ++s.count;
            }
    }

    std::ostringstream out;
    out << "| Layout/variant pairs in evdev.xml | " << all_pairs.size() << " |\n|---|---|\n";
    if (pairs.size() != all_pairs.size())
        out << "| Checked (every " << std::getenv("LUMOTRACE_LAYOUT_SAMPLE") << "th) | " << pairs.size() << " |\n";
    out << "| Compile | " << compiled << " |\n";
    out << "| Do not compile | " << not_compiled.size();
    for (const std::string& n : not_compiled)
        out << (n == not_compiled.front() ? ": " : ", ") << n;
    out << " |\n";
    out << "| Type every character they make | " << whole << " |\n";
    out << "| Characters they make, pair by pair | " << checked << " |\n";
    out << "| Typed exactly | " << typed << " |\n";
    out << "| Unreachable | " << checked - typed << " |\n";
    out << "| Also only behind a lock or on other keys | " << elsewhere << " |\n";
    for (const auto& [title, table] : {std::pair{"Unreachable because", &reasons},
                                       {"Only behind a lock or on other keys, and", &elsewhere_reasons}}) {
        out << "\n| " << title << " | Pairs | Characters | Which |\n|---|---|---|---|\n";
        for (const auto& [reason, s] : *table)
            out << "| " << reason << " | " << s.pairs.size() << " | " << s.count << " | " << listed(s.characters)
                << " |\n";
    }
    std::cout << out.str();
    EXPECT_GT(compiled, 0u);

    // Every pair's unreachable characters, for a closer look.
    if (const char* path = std::getenv("LUMOTRACE_LAYOUT_REPORT")) {
        std::ofstream report(path);
        for (const pair_result& r : results)
            for (const auto& list : {r.unreachable, r.elsewhere})
                for (const auto& [c, reason] : list)
                    report << r.name << '\t' << shown(c) << '\t' << reason << '\n';
    }
}

} // namespace
