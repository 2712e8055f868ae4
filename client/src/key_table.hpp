// SPDX-License-Identifier: MIT
// Which keys, with which modifier keys held, make each keysym and character
// of a keymap, found by pressing them in libxkbcommon's own state machine
// the way the server presses them: the modifier keys in ascending code
// order, then the key. Caps Lock and Num Lock stay off.
#pragma once

#include "lumotrace/key_message.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace lumotrace {

// A way to type one keysym: the modifier keys (ascending), then the key.
struct key_choice {
    key_message message;
    bool keypad = false;
    // Keys outside the keypad first, then fewer modifiers, then lower codes.
    bool better_than(const key_choice& other) const;
};

class key_table {
public:
    // compose: the Compose table the desktop uses, or null. A key whose
    // keysym starts a Compose sequence types nothing on its own.
    key_table(xkb_keymap* keymap, xkb_compose_table* compose);

    // The message that types the character, or null.
    const key_message* character(char32_t c) const;
    // The best way to get the keysym, whatever the key does.
    const key_choice* keysym(xkb_keysym_t sym) const;
    // The keysyms that a key message makes and that leave no lock or latch
    // behind: what may go into a dead-key sequence.
    const std::map<xkb_keysym_t, key_choice>& plain_keysyms() const { return plain_keysyms_; }
    // Of those, the ones whose modifier keys the Compose state ignores:
    // what may follow in a sequence.
    const std::map<xkb_keysym_t, key_choice>& sequence_keysyms() const { return sequence_keysyms_; }

    // The keysyms the keymap has but no key message makes, and why.
    const std::unordered_map<xkb_keysym_t, std::string>& unreachable_keysyms() const { return keysym_reasons_; }

    // Why the keymap has the keysym or character but it cannot be typed
    // (behind a lock, on a key the server's keyboard lacks, ...); empty if
    // the keymap does not have it at all.
    std::string keysym_reason(xkb_keysym_t sym) const;
    std::string character_reason(char32_t c) const;

    // The key the keymap binds to the level-3 shift (AltGr), if any.
    std::optional<unsigned short> level3_key() const { return level3_key_; }

    std::size_t character_count() const { return characters_.size(); }
    template <typename F>
    void for_each_character(F f) const
    {
        for (const auto& [c, choice] : characters_)
            f(c);
    }

private:
    void add_keysym_reasons(xkb_keymap* keymap);

    std::unordered_map<xkb_keysym_t, key_choice> keysyms_;
    std::map<xkb_keysym_t, key_choice> plain_keysyms_;
    std::map<xkb_keysym_t, key_choice> sequence_keysyms_;
    std::map<char32_t, key_choice> characters_;
    std::unordered_map<xkb_keysym_t, std::string> keysym_reasons_;
    std::unordered_map<char32_t, std::string> character_reasons_;
    std::optional<unsigned short> level3_key_;
};

} // namespace lumotrace
