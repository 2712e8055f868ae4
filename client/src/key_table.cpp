// SPDX-License-Identifier: MIT
#include "key_table.hpp"

#include "usable_keys.hpp"
#include "utf8.hpp"
#include "xkb_handles.hpp"

#include <libevdev/libevdev.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace lumotrace {

namespace {

bool keypad_key(unsigned code)
{
    const char* name = libevdev_event_code_get_name(EV_KEY, code);
    return name && std::strncmp(name, "KEY_KP", 6) == 0;
}

// A key that makes text where a modifier key should be held.
bool makes_text(xkb_state* state, unsigned code)
{
    return xkb_state_key_get_utf32(state, xkb_key(code)) != 0;
}

// What a key may leave behind: locks and latches of modifiers and layouts.
struct lasting_state {
    xkb_mod_mask_t latched_mods, locked_mods;
    xkb_layout_index_t latched_layout, locked_layout;
    bool operator==(const lasting_state& o) const
    {
        return latched_mods == o.latched_mods && locked_mods == o.locked_mods &&
               latched_layout == o.latched_layout && locked_layout == o.locked_layout;
    }
};

lasting_state lasting(xkb_state* state)
{
    return {xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LATCHED),
            xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LOCKED)};
}

// A key that, held alone, only sets modifiers.
struct modifier_key {
    unsigned short code;
    bool level3_shift;
};

constexpr unsigned short altgr_key = 100;

std::vector<modifier_key> modifier_keys(xkb_keymap* keymap)
{
    std::vector<modifier_key> keys;
    for (unsigned code = 1; code <= last_usable_key; ++code) {
        if (!usable_key(code))
            continue;
        state_handle state = new_state(keymap);
        if (makes_text(state.get(), code))
            continue;
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), xkb_key(code));
        const lasting_state before = lasting(state.get());
        xkb_state_update_key(state.get(), xkb_key(code), XKB_KEY_DOWN);
        const bool sets_modifiers = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED) != 0;
        if (sets_modifiers && lasting(state.get()) == before &&
            xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) == 0)
            keys.push_back({static_cast<unsigned short>(code), sym == XKB_KEY_ISO_Level3_Shift});
    }
    // The lowest first (Shift 42 before 54), but AltGr first wherever it is
    // the level-3 shift, as the chord name altgr is.
    std::stable_partition(keys.begin(), keys.end(),
                          [](const modifier_key& key) { return key.code == altgr_key && key.level3_shift; });
    return keys;
}

// Every set of at most three modifier keys (level 8 needs Shift, level-3
// and level-5 shift), fewer keys first, then those of keys earlier in the
// list; codes ascending in each.
std::vector<key_message> modifier_sets(const std::vector<modifier_key>& keys)
{
    std::vector<key_message> sets{{}};
    for (std::size_t size = 1; size <= 3 && size <= keys.size(); ++size) {
        std::vector<bool> chosen(keys.size());
        std::fill(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(size), true);
        do {
            key_message set;
            for (std::size_t i = 0; i < keys.size(); ++i)
                if (chosen[i])
                    set.push_back(keys[i].code);
            std::sort(set.begin(), set.end());
            sets.push_back(set);
        } while (std::prev_permutation(chosen.begin(), chosen.end()));
    }
    return sets;
}

// The state with the modifier keys held as the server presses them, or
// null where one of them, with the others held, no longer just sets a
// modifier (Shift+AltGr types a character on some layouts). keysyms: what
// each of them gives as it is pressed.
state_handle held(xkb_keymap* keymap, const key_message& modifiers, std::vector<xkb_keysym_t>* keysyms = nullptr)
{
    state_handle state = new_state(keymap);
    const lasting_state before = lasting(state.get());
    for (unsigned short code : modifiers) {
        if (makes_text(state.get(), code))
            return nullptr;
        if (keysyms)
            keysyms->push_back(xkb_state_key_get_one_sym(state.get(), xkb_key(code)));
        xkb_state_update_key(state.get(), xkb_key(code), XKB_KEY_DOWN);
    }
    if (!(lasting(state.get()) == before) ||
        xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) != 0)
        return nullptr;
    return state;
}

// What the desktop's Compose state makes of the modifier keys' keysyms.
// Some it ignores; others (ISO_Level5_Shift in libxkbcommon before 1.6)
// it takes as keys that end any sequence in progress, and Multi_key or a
// dead key would start one.
struct compose_effect {
    bool inert = true;    // starts and makes nothing from a fresh state
    bool ignored = true;  // leaves a sequence in progress alone
};

compose_effect effect_of(xkb_compose_table* compose, const std::vector<xkb_keysym_t>& keysyms)
{
    compose_effect effect;
    if (!compose || keysyms.empty())
        return effect;
    compose_state_handle state = new_compose_state(compose);
    for (xkb_keysym_t sym : keysyms) {
        if (xkb_compose_state_feed(state.get(), sym) != XKB_COMPOSE_FEED_IGNORED)
            effect.ignored = false;
        if (xkb_compose_state_get_status(state.get()) != XKB_COMPOSE_NOTHING)
            effect.inert = false;
    }
    return effect;
}

template <typename Map, typename Key>
void keep_better(Map& map, const Key& key, const key_choice& choice)
{
    auto [it, inserted] = map.try_emplace(key, choice);
    if (!inserted && choice.better_than(it->second))
        it->second = choice;
}

// What a desktop makes of the keysym alone, Compose table first: no text
// while it starts a sequence, and a one-keysym sequence's text instead of
// the keysym's own (Arabic lam-alef ligatures become two letters).
struct typed_alone {
    bool composing = false;
    std::optional<std::string> composed;
};

typed_alone type_alone(xkb_compose_table* compose, xkb_keysym_t sym)
{
    typed_alone result;
    if (!compose)
        return result;
    compose_state_handle state = new_compose_state(compose);
    xkb_compose_state_feed(state.get(), sym);
    switch (xkb_compose_state_get_status(state.get())) {
    case XKB_COMPOSE_COMPOSING:
        result.composing = true;
        break;
    case XKB_COMPOSE_COMPOSED: {
        char text[64];
        const int size = xkb_compose_state_get_utf8(state.get(), text, sizeof text);
        result.composed = std::string(text, static_cast<std::size_t>(std::clamp(size, 0, 63)));
        break;
    }
    default:
        break;
    }
    return result;
}

} // namespace

bool key_choice::better_than(const key_choice& other) const
{
    if (keypad != other.keypad)
        return !keypad;
    if (message.size() != other.message.size())
        return message.size() < other.message.size();
    if (message.back() != other.message.back())
        return message.back() < other.message.back();
    return message < other.message;
}

key_table::key_table(xkb_keymap* keymap, xkb_compose_table* compose)
{
    const std::vector<modifier_key> modifiers = modifier_keys(keymap);
    std::vector<std::pair<xkb_mod_mask_t, bool>> seen;
    for (const key_message& set : modifier_sets(modifiers)) {
        std::vector<xkb_keysym_t> set_keysyms;
        state_handle state = held(keymap, set, &set_keysyms);
        if (!state)
            continue;
        const compose_effect effect = effect_of(compose, set_keysyms);
        if (!effect.inert)
            continue;
        // Sets that add up to the same modifiers make the same keysyms: the
        // first of them stands for all.
        const std::pair<xkb_mod_mask_t, bool> mask{
            xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_EFFECTIVE), effect.ignored};
        if (std::find(seen.begin(), seen.end(), mask) != seen.end())
            continue;
        seen.push_back(mask);

        for (unsigned code = 1; code <= last_usable_key; ++code) {
            if (!usable_key(code) || std::find(set.begin(), set.end(), code) != set.end())
                continue;
            const xkb_keycode_t key = xkb_key(code);
            const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), key);
            if (sym == XKB_KEY_NoSymbol)
                continue;
            const char32_t c = xkb_state_key_get_utf32(state.get(), key);
            key_choice choice{set, keypad_key(code)};
            choice.message.push_back(static_cast<unsigned short>(code));
            keep_better(keysyms_, sym, choice);

            const lasting_state before = lasting(state.get());
            xkb_state_update_key(state.get(), key, XKB_KEY_DOWN);
            xkb_state_update_key(state.get(), key, XKB_KEY_UP);
            if (!(lasting(state.get()) == before)) {
                keysym_reasons_.try_emplace(sym, "needs a key that locks or latches a modifier or layout");
                state = held(keymap, set);
                continue;
            }
            keep_better(plain_keysyms_, sym, choice);
            if (effect.ignored)
                keep_better(sequence_keysyms_, sym, choice);
            if (c == 0 || control_character(c))
                continue;
            const typed_alone alone = type_alone(compose, sym);
            if (alone.composing) {
                character_reasons_.try_emplace(c, "its key starts a Compose sequence");
                continue;
            }
            if (alone.composed) {
                const std::vector<text_character> text = decode_utf8(*alone.composed);
                if (text.size() == 1 && text[0].valid && !control_character(text[0].code_point))
                    keep_better(characters_, text[0].code_point, choice);
                else
                    character_reasons_.try_emplace(c, "its key types \"" + *alone.composed +
                                                          "\" through the Compose table");
                continue;
            }
            keep_better(characters_, c, choice);
        }
    }
    // AltGr where it is the level-3 shift, as on most layouts; else the
    // lowest key that is.
    const state_handle plain = new_state(keymap);
    const auto level3_shift = [&](unsigned code) {
        return usable_key(code) && xkb_state_key_get_one_sym(plain.get(), xkb_key(code)) == XKB_KEY_ISO_Level3_Shift;
    };
    if (level3_shift(altgr_key))
        level3_key_ = altgr_key;
    for (unsigned code = 1; code <= last_usable_key && !level3_key_; ++code)
        if (level3_shift(code))
            level3_key_ = static_cast<unsigned short>(code);
    add_keysym_reasons(keymap);
}

// The keysyms of levels that no held modifier keys reach, and why.
void key_table::add_keysym_reasons(xkb_keymap* keymap)
{
    const auto bit = [&](const char* name) -> xkb_mod_mask_t {
        const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
        return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << index;
    };
    const xkb_mod_mask_t caps_lock = bit(XKB_MOD_NAME_CAPS);
    const xkb_mod_mask_t num_lock = bit(XKB_MOD_NAME_NUM) | bit("NumLock");

    const auto reason_for = [&](xkb_keycode_t key, xkb_level_index_t level) -> std::string {
        if (!usable_key(key - 8))
            return "needs a key the server's keyboard does not have";
        xkb_mod_mask_t masks[32];
        const std::size_t count = xkb_keymap_key_get_mods_for_level(keymap, key, 0, level, masks, 32);
        bool caps = count > 0, num = count > 0;
        for (std::size_t i = 0; i < count; ++i) {
            caps = caps && (masks[i] & caps_lock);
            num = num && (masks[i] & num_lock);
        }
        if (num)
            return "needs Num Lock on, which is assumed off";
        if (caps)
            return "needs Caps Lock on, which is assumed off";
        return "needs a modifier that no key of the server's keyboard sets";
    };

    // The server's keys first, so that their reason is the one given.
    std::vector<xkb_keycode_t> keys;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key)
        if (key >= 8 && usable_key(key - 8))
            keys.push_back(key);
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key)
        if (!(key >= 8 && usable_key(key - 8)))
            keys.push_back(key);

    for (xkb_keycode_t key : keys) {
        if (xkb_keymap_num_layouts_for_key(keymap, key) == 0)
            continue;
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, key, 0, level, &syms) != 1)
                continue;
            if (plain_keysyms_.count(syms[0]))
                continue;
            // Reachable, but its key leaves a lock or latch: that reason
            // stands. Otherwise, why no held modifiers reach the level.
            const std::string reason =
                keysyms_.count(syms[0]) ? keysym_reason(syms[0])
                                        : keysym_reasons_.try_emplace(syms[0], reason_for(key, level)).first->second;
            const char32_t c = xkb_keysym_to_utf32(syms[0]);
            if (c != 0 && !characters_.count(c) && !reason.empty())
                character_reasons_.try_emplace(c, reason);
        }
    }
}

const key_message* key_table::character(char32_t c) const
{
    auto it = characters_.find(c);
    return it == characters_.end() ? nullptr : &it->second.message;
}

const key_choice* key_table::keysym(xkb_keysym_t sym) const
{
    auto it = keysyms_.find(sym);
    return it == keysyms_.end() ? nullptr : &it->second;
}

std::string key_table::keysym_reason(xkb_keysym_t sym) const
{
    auto it = keysym_reasons_.find(sym);
    return it == keysym_reasons_.end() ? std::string() : it->second;
}

std::string key_table::character_reason(char32_t c) const
{
    auto it = character_reasons_.find(c);
    return it == character_reasons_.end() ? std::string() : it->second;
}

} // namespace lumotrace
