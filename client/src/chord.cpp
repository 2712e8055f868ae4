// SPDX-License-Identifier: MIT
#include "chord.hpp"

#include "latin_fallback.hpp"
#include "lumotrace/chord_errors.hpp"
#include "lumotrace/protocol.hpp"
#include "usable_keys.hpp"

#include <libevdev/libevdev.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace lumotrace {

namespace {

struct modifier_name {
    const char* name;
    unsigned short key; // 0 for altgr: the keymap's level-3 shift
};

// The names without a side press the left key, so "ctrl" and "leftctrl" give the same code. New
// entries must be in lower case, since equal_ignoring_case folds only the name from the chord.
constexpr modifier_name modifier_names[] = {
    {"ctrl", KEY_LEFTCTRL},       {"shift", KEY_LEFTSHIFT},    {"alt", KEY_LEFTALT},
    {"altgr", 0},                 {"leftctrl", KEY_LEFTCTRL},  {"rightctrl", KEY_RIGHTCTRL},
    {"leftshift", KEY_LEFTSHIFT}, {"rightshift", KEY_RIGHTSHIFT}, {"leftalt", KEY_LEFTALT},
    {"rightalt", KEY_RIGHTALT},
};

// Folds only a, and only its ASCII letters, so b must be in lower case already: "Ctrl" against
// "ctrl" matches, "ctrl" against "Ctrl" does not. The sizes are compared first because std::equal
// reads as many characters of b as a has.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
           });
}

// Sorts the keys into three lists while reading the chord: modifiers written by name, modifiers
// that a keysym's level needs, and the keys themselves. parse() joins them in that order, so named
// modifiers come first wherever the chord has them. The lists are not cleared, so an object serves
// for one parse(). It holds references and a view, so the arguments must outlive it.
class chord_parser {
public:
    chord_parser(const key_table& keys, std::string_view chord, const std::string& layout)
        : keys_(keys), chord_(chord), layout_(layout)
    {
    }

    key_message parse()
    {
        std::vector<std::string_view> names;
        // Splits the whole chord before looking up a name, so a misplaced '+' is reported ahead of
        // an unknown name. An empty chord, "+a", "a+" and "a++b" each give an empty piece and
        // throw; the plus sign itself has to be written as its keysym name, "plus".
        for (std::string_view rest = chord_;;) {
            const std::size_t plus = rest.find('+');
            names.push_back(rest.substr(0, plus));
            if (names.back().empty())
                throw unknown_key_name("bad chord '" + std::string(chord_) + "': key names joined by '+'");
            if (plus == std::string_view::npos)
                break;
            rest.remove_prefix(plus + 1);
        }
        for (std::string_view name : names)
            add(name);

        // Where A needs left shift, "A+ctrl" comes out as left ctrl, left shift, then the key of
        // A.
        key_message message = written_modifiers_;
        for (unsigned short code : level_modifiers_)
            append_once(message, code);
        for (unsigned short code : keys_pressed_)
            append_once(message, code);
        return message;
    }

    const std::vector<std::string>& notes() const { return notes_; }

private:
    // A code keeps its first place: in "shift+A" the shift that the level needs is already there
    // and is not added again.
    static void append_once(key_message& message, unsigned short code)
    {
        if (std::find(message.begin(), message.end(), code) == message.end())
            message.push_back(code);
    }

    [[noreturn]] void untypable(std::string_view name, const std::string& why) const
    {
        throw untypable_key("cannot press '" + std::string(name) + "' in '" + std::string(chord_) + "': " + why);
    }

    // The first reading that fits wins, so the order matters: "5" is the keysym of the digit, not
    // code 5, while "30" is no keysym and becomes code 30. A name that is recognised but cannot be
    // pressed throws at once instead of trying the next reading.
    void add(std::string_view name)
    {
        if (std::optional<unsigned short> code = modifier(name))
            return append_once(written_modifiers_, *code);
        if (keysym(name))
            return;
        if (name.substr(0, 4) == "KEY_") {
            // The name is a view into the chord with no terminator of its own, hence the variant
            // that takes a length.
            const int code = libevdev_event_code_from_name_n(EV_KEY, name.data(), name.size());
            if (code >= 0)
                return add_code(name, static_cast<unsigned>(code));
        }
        // Five digits at most keep std::stoul from overflowing, and the 0xFFFF bound keeps the
        // later cast to unsigned short exact: 70000 passes the first test, fails the second and
        // ends as an unknown name.
        if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) && name.size() <= 5) {
            const unsigned code = static_cast<unsigned>(std::stoul(std::string(name)));
            if (code <= 0xFFFF)
                return add_code(name, code);
        }
        throw unknown_key_name("unknown key name '" + std::string(name) + "' in '" + std::string(chord_) + "'");
    }

    std::optional<unsigned short> modifier(std::string_view name) const
    {
        for (const modifier_name& m : modifier_names) {
            if (!equal_ignoring_case(name, m.name))
                continue;
            if (m.key)
                return m.key;
            // Throws instead of returning nullopt, which would let add() go on and try the name as
            // a keysym.
            if (!keys_.level3_key())
                untypable(name, "no key of " + layout_ + " is the level-3 shift (AltGr)");
            return *keys_.level3_key();
        }
        return std::nullopt;
    }

    // Returns false only for a name that xkbcommon does not know. Case counts here, unlike for
    // modifiers: "a" and "A" are different keysyms.
    bool keysym(std::string_view name)
    {
        const xkb_keysym_t sym = xkb_keysym_from_name(std::string(name).c_str(), XKB_KEYSYM_NO_FLAGS);
        if (sym == XKB_KEY_NoSymbol)
            return false;
        const key_choice* choice = keys_.keysym(sym);
        if (!choice) {
            // A reason recorded by the key table wins over the fallback to the us key, which is
            // tried only when the table has none.
            const std::string reason = keys_.keysym_reason(sym);
            if (reason.empty() && us_key_fallback(name, sym))
                return true;
            untypable(name, reason.empty() ? "no key of " + layout_ + " makes it" : reason);
        }
        // A latch is a message to be sent before the key's own, and a chord is a single message.
        if (!choice->latch.empty())
            untypable(name, "only a latch before it reaches it, which a chord cannot hold");
        const key_message& message = choice->message;
        // The last code of a choice is the key, those before it are its modifiers: {42, 30} puts
        // 42 among the level modifiers and 30 among the keys pressed.
        for (std::size_t i = 0; i + 1 < message.size(); ++i)
            append_once(level_modifiers_, message[i]);
        append_once(keys_pressed_, message.back());
        return true;
    }

    // The codes of the server's keyboard as a refusal names them.
    static std::string enabled_keys_text()
    {
        std::string text;
        for (const protocol::key_range& range : protocol::enabled_key_ranges)
            text += (text.empty() ? "" : " and ") + std::to_string(range.first) + ".." + std::to_string(range.last);
        return text;
    }

    // A Latin letter or digit that the layout has nowhere: its key on us.
    bool us_key_fallback(std::string_view name, xkb_keysym_t sym)
    {
        const std::optional<us_key> key = us_key_of(sym);
        if (!key)
            return false;
        // Shift joins the level modifiers so that parse() places it ahead of the key.
        if (key->shift)
            append_once(level_modifiers_, KEY_LEFTSHIFT);
        append_once(keys_pressed_, key->code);
        notes_.push_back("'" + std::string(name) + "' in '" + std::string(chord_) + "': no key of " + layout_ +
                         " makes it; pressing the key that types it on us (" +
                         (key->shift ? std::to_string(KEY_LEFTSHIFT) + "+" : "") + std::to_string(key->code) + ")");
        return true;
    }

    // A modifier given as a number or KEY_ name is treated as an ordinary key and keeps its
    // written place among them: "30+42" puts 30 before 42.
    void add_code(std::string_view name, unsigned code)
    {
        if (!usable_key(code))
            untypable(name, "code " + std::to_string(code) + " is not a key of the server's keyboard, which has " +
                                enabled_keys_text());
        append_once(keys_pressed_, static_cast<unsigned short>(code));
    }

    const key_table& keys_;
    std::string_view chord_;
    const std::string& layout_;
    key_message written_modifiers_, level_modifiers_, keys_pressed_;
    std::vector<std::string> notes_;
};

} // namespace

key_message chord_message(const key_table& keys, std::string_view chord, const std::string& layout)
{
    return chord_parser(keys, chord, layout).parse();
}

std::vector<std::string> chord_notes(const key_table& keys, std::string_view chord, const std::string& layout)
{
    chord_parser parser(keys, chord, layout);
    // Notes are gathered only while parsing, so the chord is parsed in full and the message
    // dropped. A chord that chord_message refuses throws here too.
    parser.parse();
    return parser.notes();
}

std::vector<std::string> chord_modifier_names()
{
    std::vector<std::string> names;
    for (const modifier_name& m : modifier_names)
        names.push_back(m.name);
    return names;
}

} // namespace lumotrace
