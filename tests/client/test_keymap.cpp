// SPDX-License-Identifier: MIT
// Texts and chords to key messages on a few layouts, each expected message
// also replayed through libxkbcommon to prove the expectation itself.
#include "lumotrace/keymap.hpp"
#include "xkb_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

using lumotrace::key_message;
using lumotrace::keymap;
using lumotrace::keymap_names;

namespace {

using messages = lumotrace::key_messages;

// Every test here reads en_US.UTF-8's Compose table, whatever the machine's
// locale.
class keymaps : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("LC_ALL", "en_US.UTF-8", 1); }

    static const keymap& get(const std::string& layout, const std::string& variant = "")
    {
        static std::map<std::string, std::unique_ptr<keymap>> cache;
        std::unique_ptr<keymap>& k = cache[layout + "(" + variant + ")"];
        if (!k)
            k = std::make_unique<keymap>(keymap_names{layout, variant, ""});
        return *k;
    }

    static std::string replay(const std::string& layout, const std::string& variant, const messages& m)
    {
        return lumotrace::testing::xkb_desktop({layout, variant, ""}, "en_US.UTF-8").type(m);
    }
};

struct text_case {
    std::string layout, variant, text;
    messages expected;
};

TEST_F(keymaps, map_texts_to_the_keys_of_each_layout)
{
    const text_case cases[] = {
        {"us", "", "Hello", {{42, 35}, {18}, {38}, {38}, {24}}},
        {"us", "", "@~|\\ 1!", {{42, 3}, {42, 41}, {42, 43}, {43}, {57}, {2}, {42, 2}}},
        {"us", "", "", {}},
        // AltGr characters and dead keys on German.
        {"de", "", "@€~\\|", {{100, 16}, {100, 18}, {100, 27}, {100, 12}, {100, 86}}},
        {"de", "", "zy", {{21}, {44}}},
        {"de", "", "Grüße", {{42, 34}, {19}, {26}, {12}, {18}}},
        {"de", "", "é", {{13}, {18}}},
        {"de", "", "è", {{42, 13}, {18}}},
        {"de", "", "ê", {{41}, {18}}},
        {"de", "", "ô", {{41}, {24}}},
        // French: its own letters directly, the rest through dead keys.
        {"fr", "", "@€", {{100, 11}, {100, 18}}},
        {"fr", "", "éèàç", {{3}, {8}, {11}, {10}}},
        {"fr", "", "aq1", {{16}, {30}, {42, 2}}},
        {"fr", "", "êë", {{26}, {18}, {42, 26}, {18}}},
        {"us", "dvorak", "'aqz[", {{16}, {30}, {45}, {53}, {12}}},
        // ñ: a dead tilde on US international, a key of its own on Spanish.
        {"us", "intl", "ñé", {{100, 49}, {100, 18}}},
        {"us", "intl", "ê", {{42, 7}, {18}}},
        {"es", "", "ñé", {{39}, {40}, {18}}},
        // Line ends and tabs.
        {"us", "", "a\nb", {{30}, {28}, {48}}},
        {"us", "", "a\r\nb", {{30}, {28}, {48}}},
        {"us", "", "a\rb", {{30}, {28}, {48}}},
        {"us", "", "\n\r\r\n\n\r", {{28}, {28}, {28}, {28}, {28}}},
        {"us", "", "a\tb", {{30}, {15}, {48}}},
        {"de", "", "ä\n", {{40}, {28}}},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.layout + "(" + c.variant + ") '" + c.text + "'");
        EXPECT_EQ(get(c.layout, c.variant).map_text(c.text), c.expected);
        // Return makes "\r" in libxkbcommon.
        std::string made;
        for (std::size_t i = 0; i < c.text.size(); ++i) {
            if (c.text.compare(i, 2, "\r\n") == 0)
                ++i;
            made += c.text[i] == '\n' ? '\r' : c.text[i];
        }
        EXPECT_EQ(replay(c.layout, c.variant, c.expected), made);
    }
}

struct refusal_case {
    std::string layout, text, message;
    std::vector<lumotrace::untypable_character> characters;
};

TEST_F(keymaps, refuse_a_text_naming_every_untypable_character)
{
    const refusal_case cases[] = {
        {"us", "café", "cannot type U+00E9 'é' at 4 (no key of us makes it, nor a dead-key sequence)",
         {{0xE9, 4, "no key of us makes it, nor a dead-key sequence"}}},
        {"us", "a\ab\x01", "cannot type 2 characters: U+0007 at 2 (a control character); U+0001 at 4 (a control character)",
         {{7, 2, "a control character"}, {1, 4, "a control character"}}},
        {"us", "x\xffy\xc3", "cannot type 2 characters: byte 0xFF at 2 (invalid UTF-8); byte 0xC3 at 4 (invalid UTF-8)",
         {{0xFF, 2, "invalid UTF-8", true}, {0xC3, 4, "invalid UTF-8", true}}},
        // An overlong '/', a surrogate, and DEL and a C1 control.
        {"us", "\xc0\xaf\xed\xa0\x80\x7f\xc2\x85", "cannot type 7 characters: byte 0xC0 at 1 (invalid UTF-8); byte 0xAF at 2 "
         "(invalid UTF-8); byte 0xED at 3 (invalid UTF-8); byte 0xA0 at 4 (invalid UTF-8); byte 0x80 at 5 (invalid UTF-8); "
         "U+007F at 6 (a control character); U+0085 at 7 (a control character)", {}},
        // Counted in characters: "\r\n" is two, "ü" one.
        {"de", "ü\r\nñ€😀", "cannot type 2 characters: U+00F1 'ñ' at 4 (no key of de makes it, nor a dead-key sequence); "
         "U+1F600 '😀' at 6 (no key of de makes it, nor a dead-key sequence)", {}},
        {"de", "abcñe\xff", "cannot type 2 characters: U+00F1 'ñ' at 4 (no key of de makes it, nor a dead-key sequence); "
         "byte 0xFF at 6 (invalid UTF-8)", {}},
        {"us", "€", "cannot type U+20AC '€' at 1 (needs a key the server's keyboard does not have)", {}},
        // Each character once, with its count and first position.
        {"us", "xññyñ", "cannot type 3 characters: U+00F1 'ñ' 3 times, first at 2 (no key of us makes it, nor a "
         "dead-key sequence)", {{0xF1, 2, "no key of us makes it, nor a dead-key sequence", false, 3}}},
        {"us", "\xff\xfe\xff", "cannot type 3 characters: byte 0xFF 2 times, first at 1 (invalid UTF-8); byte 0xFE at 2 "
         "(invalid UTF-8)", {{0xFF, 1, "invalid UTF-8", true, 2}, {0xFE, 2, "invalid UTF-8", true, 1}}},
        // Positions count the text as given: after a byte order mark, and
        // a character NFC composes at the first of those it is made of.
        {"us", "\xEF\xBB\xBF" "cafe\xCC\x81 ok \xC3\xB1", "cannot type 2 characters: U+00E9 'é' at 4 (no key of us makes "
         "it, nor a dead-key sequence); U+00F1 'ñ' at 10 (no key of us makes it, nor a dead-key sequence)", {}},
        // A mark with no composed form and no key is refused on its own.
        {"de", "q\xCC\x83", "cannot type U+0303 '\xCC\x83' at 2 (no key of de makes it, nor a dead-key sequence)", {}},
        // At most ten named, then how many more.
        {"us", "\xC3\xA0\xC3\xA1\xC3\xA2\xC3\xA3\xC3\xA4\xC3\xA5\xC3\xA6\xC3\xA7\xC3\xA8\xC3\xA9\xC3\xAA\xC3\xAB",
         "cannot type 12 characters: U+00E0 'à' at 1 (no key of us makes it, nor a dead-key sequence); U+00E1 'á' at 2 "
         "(no key of us makes it, nor a dead-key sequence); U+00E2 'â' at 3 (no key of us makes it, nor a dead-key "
         "sequence); U+00E3 'ã' at 4 (no key of us makes it, nor a dead-key sequence); U+00E4 'ä' at 5 (no key of us "
         "makes it, nor a dead-key sequence); U+00E5 'å' at 6 (no key of us makes it, nor a dead-key sequence); U+00E6 "
         "'æ' at 7 (no key of us makes it, nor a dead-key sequence); U+00E7 'ç' at 8 (no key of us makes it, nor a "
         "dead-key sequence); U+00E8 'è' at 9 (no key of us makes it, nor a dead-key sequence); U+00E9 'é' at 10 (no "
         "key of us makes it, nor a dead-key sequence); and 2 more distinct characters", {}},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.layout + " '" + c.text + "'");
        try {
            get(c.layout).map_text(c.text);
            ADD_FAILURE() << "not refused";
        } catch (const lumotrace::untypable_text& e) {
            EXPECT_EQ(e.what(), c.message);
            for (std::size_t i = 0; i < c.characters.size() && i < e.characters().size(); ++i) {
                EXPECT_EQ(e.characters()[i].code_point, c.characters[i].code_point);
                EXPECT_EQ(e.characters()[i].position, c.characters[i].position);
                EXPECT_EQ(e.characters()[i].reason, c.characters[i].reason);
                EXPECT_EQ(e.characters()[i].invalid_utf8, c.characters[i].invalid_utf8);
                EXPECT_EQ(e.characters()[i].count, c.characters[i].count);
            }
            if (!c.characters.empty()) {
                EXPECT_EQ(e.characters().size(), c.characters.size());
            }
        }
    }
}

struct text_form_case {
    keymap_names names;
    std::string text, typed;
    messages expected;
};

// Text as files hold it, and characters only latches or long Compose
// sequences reach: each expectation replayed, with the text it makes.
TEST_F(keymaps, map_text_as_it_comes_through_latches_and_long_sequences)
{
    const std::string bom = "\xEF\xBB\xBF";
    const text_form_case cases[] = {
        // A byte order mark at the start is skipped, nowhere else.
        {{"us", "", ""}, bom + "ab", "ab", {{30}, {48}}},
        {{"us", "", ""}, bom, "", {}},
        // Decomposed text in its composed form: e and U+0301 are é on de.
        {{"de", "", ""}, "e\xCC\x81", "\xC3\xA9", {{13}, {18}}},
        {{"de", "", ""}, "Cafe\xCC\x81!", "Caf\xC3\xA9!", {{42, 46}, {30}, {33}, {13}, {18}, {42, 2}}},
        // The Angstrom sign is Å in NFC, which de types with its dead ring.
        {{"de", "", ""}, "\xE2\x84\xAB", "\xC3\x85", {{42, 100, 26}, {42, 30}}},
        // A letter and a mark with no composed form: the sequence that
        // makes both (Multi_key - . e is ė and U+0304).
        {{"us", "", "compose:ralt"}, "\xC4\x97\xCC\x84", "\xC4\x97\xCC\x84", {{100}, {12}, {52}, {18}}},
        {{"us", "", "compose:ralt"}, "e\xCC\x87\xCC\x84", "\xC4\x97\xCC\x84", {{100}, {12}, {52}, {18}}},
        // Five keysyms: Multi_key ( 1 0 ).
        {{"us", "", "compose:ralt"}, "\xE2\x91\xA9", "\xE2\x91\xA9", {{100}, {42, 10}, {2}, {11}, {42, 11}}},
        // Level 5 of de(T3): Shift+AltGr latches it, then the key.
        {{"de", "T3", ""}, "\xC2\xA2", "\xC2\xA2", {{100, 42}, {46}}},
    };
    for (const text_form_case& c : cases) {
        SCOPED_TRACE(c.names.layout + "(" + c.names.variant + ") " + c.names.options + " '" + c.text + "'");
        const keymap k(c.names);
        EXPECT_EQ(k.map_text(c.text), c.expected);
        EXPECT_EQ(lumotrace::testing::xkb_desktop(c.names, "en_US.UTF-8").type(c.expected), c.typed);
    }
    // A chord is one message: it cannot hold a latch.
    try {
        keymap(keymap_names{"de", "T3", ""}).map_chord("ctrl+cent");
        ADD_FAILURE() << "not refused";
    } catch (const lumotrace::untypable_key& e) {
        EXPECT_STREQ(e.what(), "cannot press 'cent' in 'ctrl+cent': only a latch before it reaches it, which a chord "
                               "cannot hold");
    }
}

struct chord_case {
    std::string layout, chord;
    key_message expected;
};

TEST_F(keymaps, map_chords_to_one_message)
{
    const chord_case cases[] = {
        {"us", "ctrl+alt+Delete", {29, 56, 111}},
        {"us", "shift+Tab", {42, 15}},
        {"us", "ctrl+z", {29, 44}},
        {"us", "F5", {63}},
        {"us", "ctrl+46", {29, 46}},
        // The level's own modifiers follow those written, once.
        {"us", "ctrl+Z", {29, 42, 44}},
        {"us", "shift+Z", {42, 44}},
        {"us", "ctrl+at", {29, 42, 3}},
        {"de", "ctrl+z", {29, 21}},
        {"de", "ctrl+at", {29, 100, 16}},
        {"de", "altgr+q", {100, 16}},
        {"de", "altgr", {100}},
        {"us", "rightctrl+rightshift+rightalt+leftctrl+leftshift+leftalt+x", {97, 54, 100, 29, 42, 56, 45}},
        // Single digits are keysyms; longer numbers are codes.
        {"us", "ctrl+0", {29, 11}},
        {"us", "1", {2}},
        {"us", "KEY_F5", {63}},
        {"us", "ctrl+KEY_C", {29, 46}},
        {"us", "Return", {28}},
        {"us", "shift", {42}},
        {"us", "Ctrl+Alt+t", {29, 56, 20}},
        {"us", "ctrl+ctrl+a", {29, 30}},
        {"us", "a+ctrl", {29, 30}},
        {"us", "Caps_Lock", {58}},
    };
    for (const chord_case& c : cases) {
        SCOPED_TRACE(c.layout + " " + c.chord);
        EXPECT_EQ(get(c.layout).map_chord(c.chord), c.expected);
    }
}

struct chord_error_case {
    std::string layout, chord, message;
    bool usage_error;
};

TEST_F(keymaps, refuse_chords_that_name_no_key_or_one_the_keyboard_lacks)
{
    const std::string keyboard = "is not a key of the server's keyboard, which has 1..82 and 85..119";
    const chord_error_case cases[] = {
        {"us", "foo", "unknown key name 'foo' in 'foo'", true},
        {"us", "ctrl+KEY_FOO", "unknown key name 'KEY_FOO' in 'ctrl+KEY_FOO'", true},
        {"us", "ctrl+99999999", "unknown key name '99999999' in 'ctrl+99999999'", true},
        {"us", "-5", "unknown key name '-5' in '-5'", true},
        {"us", "", "bad chord '': key names joined by '+'", true},
        {"us", "+", "bad chord '+': key names joined by '+'", true},
        {"us", "ctrl+", "bad chord 'ctrl+': key names joined by '+'", true},
        {"us", "ctrl++a", "bad chord 'ctrl++a': key names joined by '+'", true},
        {"us", "ctrl+Super_L", "cannot press 'Super_L' in 'ctrl+Super_L': needs a key the server's keyboard does not have", false},
        {"us", "KEY_LEFTMETA", "cannot press 'KEY_LEFTMETA' in 'KEY_LEFTMETA': code 125 " + keyboard, false},
        {"us", "83", "cannot press '83' in '83': code 83 " + keyboard, false},
        {"us", "ctrl+120", "cannot press '120' in 'ctrl+120': code 120 " + keyboard, false},
        {"us", "KEY_RESERVED+x", "cannot press 'KEY_RESERVED' in 'KEY_RESERVED+x': code 0 " + keyboard, false},
        {"us", "eacute", "cannot press 'eacute' in 'eacute': no key of us makes it", false},
        {"us", "KP_1", "cannot press 'KP_1' in 'KP_1': needs Num Lock on, which is assumed off", false},
        {"us", "altgr+x", "cannot press 'altgr' in 'altgr+x': no key of us is the level-3 shift (AltGr)", false},
    };
    for (const chord_error_case& c : cases) {
        SCOPED_TRACE(c.layout + " '" + c.chord + "'");
        try {
            get(c.layout).map_chord(c.chord);
            ADD_FAILURE() << "not refused";
        } catch (const lumotrace::unknown_key_name& e) {
            EXPECT_TRUE(c.usage_error);
            EXPECT_EQ(e.what(), c.message);
        } catch (const lumotrace::untypable_key& e) {
            EXPECT_FALSE(c.usage_error);
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// AltGr (100) where it is the level-3 shift, else the key that is.
TEST(keymap, altgr_is_the_keymaps_level_3_shift)
{
    setenv("LC_ALL", "en_US.UTF-8", 1);
    EXPECT_EQ(keymap(keymap_names{"us", "", "lv3:caps_switch"}).map_chord("altgr+x"), (key_message{58, 45}));
    EXPECT_EQ(keymap(keymap_names{"de", "", "lv3:caps_switch"}).map_chord("altgr+q"), (key_message{100, 16}));
    EXPECT_EQ(keymap(keymap_names{"de", "", "lv3:caps_switch"}).map_text("@"), (messages{{100, 16}}));
    // Burmese has its level-3 shift only on key 84, which the keyboard lacks.
    EXPECT_THROW(keymap(keymap_names{"mm", "", ""}).map_chord("altgr+x"), lumotrace::untypable_key);
}

TEST(keymap, refuses_a_layout_that_does_not_compile)
{
    EXPECT_THROW(keymap(keymap_names{"no_such_layout", "", ""}), lumotrace::keymap_error);
    try {
        keymap(keymap_names{"de", "no_such_variant", "grp:nothing"});
        ADD_FAILURE() << "compiled";
    } catch (const lumotrace::keymap_error& e) {
        EXPECT_STREQ(e.what(), "cannot compile the keymap for layout de variant no_such_variant options grp:nothing");
    }
}

// Sets the variables for one test and restores them after it.
class environment : public ::testing::Test {
protected:
    void set(const char* name, const char* value)
    {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::make_unique<std::string>(old) : nullptr;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    void TearDown() override
    {
        for (auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::unique_ptr<std::string>> saved_;
};

TEST_F(environment, names_come_from_xkb_default_variables_else_us)
{
    set("XKB_DEFAULT_LAYOUT", nullptr);
    set("XKB_DEFAULT_VARIANT", "dvorak");
    set("XKB_DEFAULT_OPTIONS", "compose:ralt");
    keymap_names names = lumotrace::keymap_names_from_environment();
    EXPECT_EQ(names.layout, "us");
    EXPECT_EQ(names.variant, "");
    EXPECT_EQ(names.options, "compose:ralt");

    set("XKB_DEFAULT_LAYOUT", "de");
    set("XKB_DEFAULT_VARIANT", "nodeadkeys");
    set("XKB_DEFAULT_OPTIONS", "compose:ralt,ctrl:nocaps");
    names = lumotrace::keymap_names_from_environment();
    EXPECT_EQ(names.layout, "de");
    EXPECT_EQ(names.variant, "nodeadkeys");
    EXPECT_EQ(names.options, "compose:ralt,ctrl:nocaps");

    // What is given is compiled as given, not filled in from the variables.
    EXPECT_EQ(keymap(keymap_names{"us", "", ""}).map_text("y"), messages{{21}});

    // Lists of groups as they are.
    set("XKB_DEFAULT_LAYOUT", "us,de");
    set("XKB_DEFAULT_VARIANT", ",nodeadkeys");
    names = lumotrace::keymap_names_from_environment();
    EXPECT_EQ(names.layout, "us,de");
    EXPECT_EQ(names.variant, ",nodeadkeys");
}

TEST_F(environment, compose_table_comes_from_the_locale_else_en_us)
{
    struct locale_case {
        const char *all, *ctype, *lang, *expected;
    };
    const locale_case cases[] = {
        {"fr_FR.UTF-8", "de_DE.UTF-8", "es_ES.UTF-8", "fr_FR.UTF-8"},
        {"", "de_DE.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8"},
        {nullptr, nullptr, "es_ES.UTF-8", "es_ES.UTF-8"},
        {"C", "de_DE.UTF-8", nullptr, "en_US.UTF-8"},
        {"POSIX", nullptr, nullptr, "en_US.UTF-8"},
        {nullptr, nullptr, nullptr, "en_US.UTF-8"},
        {"xx_XX.UTF-8", nullptr, nullptr, "en_US.UTF-8"},
    };
    for (const locale_case& c : cases) {
        set("LC_ALL", c.all);
        set("LC_CTYPE", c.ctype);
        set("LANG", c.lang);
        EXPECT_EQ(keymap(keymap_names{"us", "intl", ""}).compose_locale(), c.expected)
            << (c.all ? c.all : "-") << " " << (c.ctype ? c.ctype : "-") << " " << (c.lang ? c.lang : "-");
    }
}

// Compose:ralt makes AltGr a Multi_key: its sequences count as well.
TEST_F(environment, multi_key_sequences_count_where_a_key_is_bound_to_it)
{
    set("LC_ALL", "en_US.UTF-8");
    const keymap k(keymap_names{"us", "", "compose:ralt"});
    // Multi_key e " before Multi_key " e: the same modifiers, lower codes.
    const messages expected{{100}, {18}, {42, 40}};
    EXPECT_EQ(k.map_text("ë"), expected);
    EXPECT_EQ(lumotrace::testing::xkb_desktop({"us", "", "compose:ralt"}, "en_US.UTF-8").type(expected), "ë");
}

TEST(key_message, is_sent_as_compact_json)
{
    EXPECT_EQ(lumotrace::to_json({42, 30}), R"({"keycodes":[42,30]})");
    EXPECT_EQ(lumotrace::to_json({}), R"({"keycodes":[]})");
    EXPECT_EQ(lumotrace::event_count({42, 100, 30}), 8u);
    EXPECT_EQ(lumotrace::event_count({}), 2u);
}

TEST(key_message, messages_in_a_row_come_back_as_they_went_in)
{
    const std::vector<key_message> given{{42, 30}, {}, {28}, {29, 56, 111}};
    messages flat(given);
    EXPECT_EQ(flat.size(), 4u);
    EXPECT_EQ(std::vector<key_message>(flat.begin(), flat.end()), given);
    flat.append({{15}});
    EXPECT_EQ(flat.size(), 5u);
    // 6, 2, 4, 8 and 4 events, as the server writes each.
    EXPECT_EQ(flat.event_count(), 24u);
    EXPECT_EQ(messages().event_count(), 0u);
    EXPECT_EQ(flat, (messages{{42, 30}, {}, {28}, {29, 56, 111}, {15}}));
    EXPECT_NE(flat, (messages{{42, 30}, {28}, {29, 56, 111}, {15}}));
    EXPECT_TRUE(messages().empty());
    EXPECT_THROW(flat.push_back({42, 0}), std::invalid_argument);
    EXPECT_EQ(flat.size(), 5u);
}

} // namespace
