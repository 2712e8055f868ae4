// SPDX-License-Identifier: MIT
// Which keys, with which modifier keys held, make each keysym and character
// of a keymap, found by pressing them in libxkbcommon's own state machine
// the way the server presses them: the modifier keys in ascending code
// order, then the key, perhaps after a message that latches a modifier.
// Caps Lock and Num Lock stay off.
#pragma once

#include "lumotrace/key_message.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumotrace {

// What a key may leave behind: locks and latches of modifiers and layouts.
struct lasting_state {
    xkb_mod_mask_t latched_mods, locked_mods;
    xkb_layout_index_t latched_layout, locked_layout;
    bool operator==(const lasting_state& o) const
    {
        return latched_mods == o.latched_mods && locked_mods == o.locked_mods &&
               latched_layout == o.latched_layout && locked_layout == o.locked_layout;
    }
    bool operator!=(const lasting_state& o) const { return !(*this == o); }
};

// A way to type one keysym: perhaps a latch, then the modifier keys
// (ascending) and the key.
struct key_choice {
    // A message that latches what the key's level needs (Shift+AltGr where
    // that is ISO_Level5_Latch), typed just before message; or empty.
    key_message latch;
    key_message message;
    bool keypad = false;

    void append_to(key_messages& messages) const;
    // No latch first, then keys outside the keypad, then fewer modifiers,
    // then lower codes.
    bool better_than(const key_choice& other) const;
};

class key_table {
public:
    // compose: the Compose table the desktop uses, or null. A key whose
    // keysym starts a Compose sequence types nothing on its own. group: the
    // keymap's layout the desktop has chosen.
    key_table(xkb_keymap* keymap, xkb_compose_table* compose, xkb_layout_index_t group = 0);

    // The way to type the character, or null.
    const key_choice* character(char32_t c) const;
    // The best way to get the keysym, whatever the key does.
    const key_choice* keysym(xkb_keysym_t sym) const;
    // The keysyms that a key message (perhaps after a latch) makes and that
    // leave no lock or latch behind: what may go into a dead-key sequence.
    const std::map<xkb_keysym_t, key_choice>& plain_keysyms() const { return plain_keysyms_; }
    // Of those, the ones whose modifier keys and latch the Compose state
    // ignores: what may follow in a sequence.
    const std::map<xkb_keysym_t, key_choice>& sequence_keysyms() const { return sequence_keysyms_; }

    // The keysyms that cannot go into a dead-key sequence, and why: those
    // of the keymap's levels that no key message reaches, and those whose
    // key leaves a lock or latch behind.
    const std::unordered_map<xkb_keysym_t, std::string>& keysym_reasons() const { return keysym_reasons_; }

    // Why the keymap has the keysym or character but it cannot be typed
    // (behind a lock, on a key the server's keyboard lacks, ...); empty if
    // the keymap does not have it at all.
    std::string keysym_reason(xkb_keysym_t sym) const;
    std::string character_reason(char32_t c) const;

    // The key the keymap binds to the level-3 shift (AltGr), if any.
    std::optional<unsigned short> level3_key() const { return level3_key_; }

    template <typename F>
    void for_each_character(F f) const
    {
        for (const auto& [c, choice] : characters_)
            f(c);
    }

private:
    void add_choices(xkb_keymap* keymap, xkb_compose_table* compose, const key_message& latch,
                     const key_message& modifiers);
    void add_keysym_reasons(xkb_keymap* keymap);

    xkb_layout_index_t group_;
    // What a fresh state in the group holds latched and locked.
    lasting_state untouched_;
    std::unordered_map<xkb_keysym_t, key_choice> keysyms_;
    std::map<xkb_keysym_t, key_choice> plain_keysyms_;
    std::map<xkb_keysym_t, key_choice> sequence_keysyms_;
    std::map<char32_t, key_choice> characters_;
    std::unordered_map<xkb_keysym_t, std::string> keysym_reasons_;
    std::unordered_map<char32_t, std::string> character_reasons_;
    std::optional<unsigned short> level3_key_;
    // Latches found so far, by what they leave latched.
    std::vector<std::pair<std::pair<xkb_mod_mask_t, xkb_layout_index_t>, key_message>> latches_;
    // The states already scanned: their modifiers, whether Compose ignores
    // their keys, and the keys held. Another way to the same modifiers
    // makes the same, on every key that is not held.
    struct scanned_state {
        xkb_mod_mask_t modifiers;
        bool ignored;
        key_message held;
    };
    std::vector<scanned_state> scanned_;
};

} // namespace lumotrace
