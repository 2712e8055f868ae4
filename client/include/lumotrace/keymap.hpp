// SPDX-License-Identifier: MIT
// A keyboard layout as the desktop sees it, and the key messages that make
// that desktop see a given text or chord. Caps Lock and Num Lock are assumed
// off: the client cannot know the desktop's lock state.
#pragma once

#include "lumotrace/chord_errors.hpp"
#include "lumotrace/key_message.hpp"
#include "lumotrace/text_errors.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct xcb_connection_t;

namespace lumotrace {

// The keymap does not compile from the names given, or a Compose table
// needed for it does not load. what(): "cannot compile the keymap LAYOUT..."
class keymap_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct keymap_names {
    std::string layout = "us"; // or a list of groups: "us,de"
    std::string variant;       // a list with the layouts': ",nodeadkeys"
    std::string options;
    std::string model = "pc105";
};

// XKB_DEFAULT_LAYOUT, XKB_DEFAULT_VARIANT and XKB_DEFAULT_OPTIONS where set
// and not empty, as libxkbcommon reads them: without a layout, "us" and no
// variant (the options still apply).
keymap_names keymap_names_from_environment();

// Where a keymap came from, for messages and --verbose.
struct keymap_origin {
    keymap_origin() = default;
    keymap_origin(std::string source) : source(std::move(source)) {}
    // "--layout", "XKB_DEFAULT_LAYOUT", "the X server's keyboard 14",
    // "/etc/default/keyboard", "the Wayland seat", "built-in us", ...
    std::string source;
    // The names it was compiled from; empty for a keymap a server gave.
    std::string rules, model, layout, variant, options;
    // For the keymap of an X server's device: the display and device id.
    std::string x11_display;
    int x11_device = -1;
    // The group (layout) that is mapped in, from 0, and its name in the
    // keymap ("German"); and how many groups the keymap has.
    unsigned group = 0;
    std::string group_name;
    unsigned groups = 1;
};

// The time each part of the start-up took, for the benchmark.
struct keymap_startup_times {
    double compile_ms = 0;
    double reverse_table_ms = 0;
    double compose_ms = 0;
};

// The modifier names a chord may use ("ctrl", "shift", "altgr", ...).
std::vector<std::string> chord_modifier_names();

class keymap {
public:
    // Compiles the keymap (rules evdev), builds the table from characters
    // to keys for the group (the first of a list of layouts unless given)
    // and loads the locale's Compose table: all the work, so that mapping
    // afterwards is only look-ups. A character only another group makes is
    // untypable, its reason names that group. Throws keymap_error.
    explicit keymap(const keymap_names& names, keymap_origin origin = {"names"}, unsigned group = 0);

    // A keymap in XKB's text format (what a Wayland compositor sends), and
    // the keymap an X server holds for one of its keyboards (an XInput
    // device id; libxkbcommon-x11 reads it). Both must number keys as evdev
    // does plus 8, as the server's keyboard is read; else keymap_error.
    static keymap from_string(const std::string& text, keymap_origin origin, unsigned group = 0);
    // The group: the one active on the keyboard device group_of (the master
    // keyboard the device is attached to: its state is what clients see).
    static keymap from_x11_device(xcb_connection_t* connection, std::int32_t device, keymap_origin origin,
                                  std::int32_t group_of);
    ~keymap();
    keymap(keymap&&) noexcept;
    keymap& operator=(keymap&&) noexcept;

    // One message per character (several in a row for a dead-key sequence
    // or a latch); "\n", "\r\n" and "\r" are one Return, "\t" a Tab. A byte
    // order mark at the start is skipped, and the text is mapped in its
    // composed form (NFC): e and U+0301 type é where the keymap types é.
    // Throws untypable_text naming every character it cannot type.
    key_messages map_text(std::string_view utf8) const;

    // "ctrl+alt+Delete", "shift+Tab", "ctrl+z", "F5", "ctrl+46": one
    // message, the modifiers in the order written, then the modifiers the
    // key's level needs, then the key. Throws unknown_key_name or
    // untypable_key.
    key_message map_chord(std::string_view chord) const;
    // Where map_chord(chord) pressed what the chord does not name: a Latin
    // letter or digit that the layout has on no key is pressed on the key
    // that types it on us, as desktops bind shortcuts on such layouts.
    // One line for each, e.g. "'c' in 'ctrl+c': no key of ru makes it; ...".
    std::vector<std::string> chord_notes(std::string_view chord) const;

    const keymap_origin& origin() const;
    // The locale whose Compose table is in use ("" if none loaded).
    const std::string& compose_locale() const;
    const keymap_startup_times& startup_times() const;

    // Every character the keymap types (one key message, a latch and a key
    // message, or a dead-key sequence), ascending, for tests and tools that
    // list a layout.
    std::vector<char32_t> typable_characters() const;

    // Why a character cannot be typed here (empty if it can).
    std::string why_untypable(char32_t character) const;

private:
    struct impl;
    explicit keymap(std::unique_ptr<impl> compiled);
    std::unique_ptr<impl> impl_;
};

} // namespace lumotrace
