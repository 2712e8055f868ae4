// SPDX-License-Identifier: MIT
#include "key_table.hpp"

#include "compose.hpp"
#include "usable_keys.hpp"
#include "utf8.hpp"
#include "xkb_handles.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

namespace lumotrace {

namespace {

bool keypad_key(unsigned code)
{
    switch (code) {
    case KEY_KPASTERISK: case KEY_KP7: case KEY_KP8: case KEY_KP9: case KEY_KPMINUS: case KEY_KP4:
    case KEY_KP5: case KEY_KP6: case KEY_KPPLUS: case KEY_KP1: case KEY_KP2: case KEY_KP3: case KEY_KP0:
    case KEY_KPDOT: case KEY_KPJPCOMMA: case KEY_KPENTER: case KEY_KPSLASH: case KEY_KPEQUAL:
    case KEY_KPPLUSMINUS:
        return true;
    default:
        return false;
    }
}

// A key that makes text where a modifier key should be held.
bool makes_text(xkb_state* state, unsigned code)
{
    return xkb_state_key_get_utf32(state, xkb_key(code)) != 0;
}

lasting_state lasting(xkb_state* state)
{
    return {xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LATCHED),
            xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LOCKED)};
}

// One message as the server types it: all presses, then all releases.
void type_message(xkb_state* state, const key_message& message)
{
    for (unsigned short code : message)
        xkb_state_update_key(state, xkb_key(code), XKB_KEY_DOWN);
    for (unsigned short code : message)
        xkb_state_update_key(state, xkb_key(code), XKB_KEY_UP);
}

// A key that, held alone, only sets modifiers.
struct modifier_key {
    unsigned short code;
    bool level3_shift;
};

std::vector<modifier_key> modifier_keys(xkb_keymap* keymap, xkb_layout_index_t group)
{
    std::vector<modifier_key> keys;
    for (unsigned code = 1; code <= last_usable_key; ++code) {
        if (!usable_key(code))
            continue;
        state_handle state = new_state(keymap, group);
        if (makes_text(state.get(), code))
            continue;
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), xkb_key(code));
        const lasting_state before = lasting(state.get());
        xkb_state_update_key(state.get(), xkb_key(code), XKB_KEY_DOWN);
        const bool sets_modifiers = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED) != 0;
        if (sets_modifiers && lasting(state.get()) == before &&
            xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) == group)
            keys.push_back({static_cast<unsigned short>(code), sym == XKB_KEY_ISO_Level3_Shift});
    }
    // The lowest first (Shift 42 before 54), but AltGr first wherever it is
    // the level-3 shift, as the chord name altgr is.
    std::stable_partition(keys.begin(), keys.end(),
                          [](const modifier_key& key) { return key.code == KEY_RIGHTALT && key.level3_shift; });
    return keys;
}

// Every set of at most three modifier keys (level 8 needs Shift, level-3
// and level-5 shift), fewer keys first, then those of keys earlier in the
// list; codes ascending in each, the lowest order of them.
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

// The state after the latch, with the modifier keys held as the server
// presses them, or null where one of them, with the others held, no longer
// just sets a modifier (Shift+AltGr types a character on some layouts), or
// where holding them undoes the latch. keysyms: what the latch's keys and
// the modifier keys give as they are pressed.
state_handle held(xkb_keymap* keymap, xkb_layout_index_t group, const key_message& latch,
                  const key_message& modifiers, std::vector<xkb_keysym_t>* keysyms = nullptr)
{
    state_handle state = new_state(keymap, group);
    for (unsigned short code : latch) {
        if (keysyms)
            keysyms->push_back(xkb_state_key_get_one_sym(state.get(), xkb_key(code)));
        xkb_state_update_key(state.get(), xkb_key(code), XKB_KEY_DOWN);
    }
    for (unsigned short code : latch)
        xkb_state_update_key(state.get(), xkb_key(code), XKB_KEY_UP);
    const lasting_state before = lasting(state.get());
    for (unsigned short code : modifiers) {
        if (makes_text(state.get(), code))
            return nullptr;
        if (keysyms)
            keysyms->push_back(xkb_state_key_get_one_sym(state.get(), xkb_key(code)));
        xkb_state_update_key(state.get(), xkb_key(code), XKB_KEY_DOWN);
    }
    if (lasting(state.get()) != before || xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) != group)
        return nullptr;
    return state;
}

template <typename Map, typename Key>
void keep_better(Map& map, const Key& key, const key_choice& choice)
{
    auto [it, inserted] = map.try_emplace(key, choice);
    if (!inserted && choice.better_than(it->second))
        it->second = choice;
}

} // namespace

void key_choice::append_to(key_messages& messages) const
{
    if (!latch.empty())
        messages.push_back(latch);
    messages.push_back(message);
}

bool key_choice::better_than(const key_choice& other) const
{
    if (latch.empty() != other.latch.empty())
        return latch.empty();
    if (keypad != other.keypad)
        return !keypad;
    if (message.size() != other.message.size())
        return message.size() < other.message.size();
    if (message.back() != other.message.back())
        return message.back() < other.message.back();
    if (message != other.message)
        return message < other.message;
    return latch.size() != other.latch.size() ? latch.size() < other.latch.size() : latch < other.latch;
}

key_table::key_table(xkb_keymap* keymap, xkb_compose_table* compose, xkb_layout_index_t group)
    : group_(group), untouched_(lasting(new_state(keymap, group).get()))
{
    const std::vector<key_message> sets = modifier_sets(modifier_keys(keymap, group));
    for (const key_message& set : sets)
        add_choices(keymap, compose, {}, set);
    // Where ascending order does not work (Shift before AltGr gives
    // Multi_key on mao), the same keys in another order.
    for (const key_message& set : sets) {
        key_message order = set;
        while (std::next_permutation(order.begin(), order.end()))
            add_choices(keymap, compose, {}, order);
    }
    // Levels that only a latch reaches (level 5 where Shift+AltGr latches
    // it): the latch's message, then the modifier keys and the key.
    for (std::size_t i = 0; i < latches_.size(); ++i) {
        const key_message latch = latches_[i].second;
        for (const key_message& set : sets)
            add_choices(keymap, compose, latch, set);
    }

    // AltGr where it is the level-3 shift, as on most layouts; else the
    // lowest key that is.
    const state_handle plain = new_state(keymap, group);
    const auto level3_shift = [&](unsigned code) {
        return usable_key(code) && xkb_state_key_get_one_sym(plain.get(), xkb_key(code)) == XKB_KEY_ISO_Level3_Shift;
    };
    if (level3_shift(KEY_RIGHTALT))
        level3_key_ = KEY_RIGHTALT;
    for (unsigned code = 1; code <= last_usable_key && !level3_key_; ++code)
        if (level3_shift(code))
            level3_key_ = static_cast<unsigned short>(code);
    add_keysym_reasons(keymap);
}

// Every usable key pressed after the latch with the modifier keys held.
void key_table::add_choices(xkb_keymap* keymap, xkb_compose_table* compose, const key_message& latch,
                            const key_message& modifiers)
{
    std::vector<xkb_keysym_t> held_keysyms;
    const state_handle state = held(keymap, group_, latch, modifiers, &held_keysyms);
    if (!state)
        return;
    const compose_effect effect = effect_of(compose, held_keysyms);
    if (!effect.inert)
        return;
    key_message sorted = modifiers;
    std::sort(sorted.begin(), sorted.end());
    const scanned_state scanned{xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_EFFECTIVE), effect.ignored,
                                sorted};
    // The first state with these modifiers stands for all: a later one
    // only for the keys held in each earlier one (a latch key pressed
    // again after its latch).
    std::optional<key_message> only;
    for (const scanned_state& s : scanned_) {
        if (s.modifiers != scanned.modifiers || s.ignored != scanned.ignored)
            continue;
        key_message both;
        const key_message& so_far = only ? *only : s.held;
        std::set_intersection(so_far.begin(), so_far.end(), s.held.begin(), s.held.end(), std::back_inserter(both));
        only = both;
    }
    if (only && only->empty())
        return;
    scanned_.push_back(scanned);

    for (unsigned code = 1; code <= last_usable_key; ++code) {
        if (!usable_key(code) || std::find(modifiers.begin(), modifiers.end(), code) != modifiers.end() ||
            (only && !std::binary_search(only->begin(), only->end(), code)))
            continue;
        const xkb_keycode_t key = xkb_key(code);
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), key);
        if (sym == XKB_KEY_NoSymbol)
            continue;
        const char32_t c = xkb_state_key_get_utf32(state.get(), key);
        key_choice choice{latch, modifiers, keypad_key(code)};
        choice.message.push_back(static_cast<unsigned short>(code));
        keep_better(keysyms_, sym, choice);

        // What the whole of it leaves behind, typed as the server types it.
        const state_handle after = new_state(keymap, group_);
        if (!latch.empty())
            type_message(after.get(), latch);
        type_message(after.get(), choice.message);
        const lasting_state left = lasting(after.get());
        if (left != untouched_) {
            if (!latch.empty())
                continue;
            keysym_reasons_.try_emplace(sym, "needs a key that locks or latches a modifier or layout");
            // A key that only latches, making no text, may come before
            // another key.
            if (c == 0 && left.locked_mods == untouched_.locked_mods &&
                left.locked_layout == untouched_.locked_layout) {
                const std::pair<xkb_mod_mask_t, xkb_layout_index_t> latched{left.latched_mods, left.latched_layout};
                if (std::none_of(latches_.begin(), latches_.end(), [&](const auto& l) { return l.first == latched; }))
                    latches_.emplace_back(latched, choice.message);
            }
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
                character_reasons_.try_emplace(c, "its key types \"" + *alone.composed + "\" through the Compose table");
            continue;
        }
        keep_better(characters_, c, choice);
    }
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
    const state_handle plain = new_state(keymap, group_);

    const auto reason_for = [&](xkb_keycode_t key, xkb_layout_index_t layout, xkb_level_index_t level) -> std::string {
        if (!usable_key(key - 8))
            return "needs a key the server's keyboard does not have";
        xkb_mod_mask_t masks[32];
        const std::size_t count = xkb_keymap_key_get_mods_for_level(keymap, key, layout, level, masks, 32);
        bool caps = count > 0, num = count > 0;
        for (std::size_t i = 0; i < count; ++i) {
            caps = caps && (masks[i] & caps_lock);
            num = num && (masks[i] & num_lock);
        }
        if (num)
            return "needs Num Lock on, which is assumed off";
        if (caps)
            return "needs Caps Lock on, which is assumed off";
        return "needs a modifier that no key of the server's keyboard sets or latches";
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
        const xkb_layout_index_t layout = xkb_state_key_get_layout(plain.get(), key);
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, layout);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, key, layout, level, &syms) != 1)
                continue;
            if (plain_keysyms_.count(syms[0]))
                continue;
            // Reachable, but its key leaves a lock or latch: that reason
            // stands. Otherwise, why no held modifiers reach the level.
            const std::string reason =
                keysyms_.count(syms[0])
                    ? keysym_reason(syms[0])
                    : keysym_reasons_.try_emplace(syms[0], reason_for(key, layout, level)).first->second;
            const char32_t c = xkb_keysym_to_utf32(syms[0]);
            if (c != 0 && !characters_.count(c) && !reason.empty())
                character_reasons_.try_emplace(c, reason);
        }
    }
}

const key_choice* key_table::character(char32_t c) const
{
    auto it = characters_.find(c);
    return it == characters_.end() ? nullptr : &it->second;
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
