// SPDX-License-Identifier: MIT
// A keyboard layout as the desktop sees it, and the key messages that make
// that desktop see a given text or chord. Caps Lock and Num Lock are assumed
// off: the client cannot know the desktop's lock state.
#pragma once

#include "lumotrace/key_message.hpp"
#include "lumotrace/text_errors.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumotrace {

struct keymap_names {
    std::string layout = "us";
    std::string variant;
    std::string options;
};

// XKB_DEFAULT_LAYOUT, XKB_DEFAULT_VARIANT and XKB_DEFAULT_OPTIONS where set
// and not empty, as libxkbcommon reads them: without a layout, "us" and no
// variant (the options still apply). A list of layouts ("us,de") throws
// std::invalid_argument.
keymap_names keymap_names_from_environment();

// The time each part of the start-up took, for the benchmark.
struct keymap_startup_times {
    double compile_ms = 0;
    double reverse_table_ms = 0;
    double compose_ms = 0;
};

class keymap {
public:
    // Compiles the keymap (rules evdev, model pc105), builds the table from
    // characters to keys and loads the locale's Compose table: all the work,
    // so that mapping afterwards is only look-ups. Throws keymap_error.
    explicit keymap(const keymap_names& names);
    ~keymap();
    keymap(keymap&&) noexcept;
    keymap& operator=(keymap&&) noexcept;

    // One message per character (several in a row for a dead-key sequence);
    // "\n", "\r\n" and "\r" are one Return, "\t" a Tab. Throws
    // untypable_text naming every character it cannot type.
    std::vector<key_message> map_text(std::string_view utf8) const;

    // "ctrl+alt+Delete", "shift+Tab", "ctrl+z", "F5", "ctrl+46": one
    // message, the modifiers in the order written, then the modifiers the
    // key's level needs, then the key. Throws unknown_key_name or
    // untypable_key.
    key_message map_chord(std::string_view chord) const;

    const keymap_names& names() const;
    // The locale whose Compose table is in use ("" if none loaded).
    const std::string& compose_locale() const;
    const keymap_startup_times& startup_times() const;

    // Every character the keymap types (one key message, or a dead-key
    // sequence), ascending, for tests and tools that list a layout.
    std::vector<char32_t> typable_characters() const;

    // Why a character cannot be typed here (empty if it can).
    std::string why_untypable(char32_t character) const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace lumotrace
