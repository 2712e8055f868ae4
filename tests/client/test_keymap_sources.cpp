// SPDX-License-Identifier: MIT
// Keymaps from where a desktop keeps them: names with several groups, a
// keymap in XKB's text format (as a Wayland compositor sends it), the
// system's keyboard configuration; and where each says it came from.
#include "lumotrace/desktop.hpp"
#include "lumotrace/keymap.hpp"

#include "process.hpp"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using lumotrace::key_message;
using lumotrace::keymap;
using lumotrace::keymap_names;
using messages = std::vector<key_message>;

// A keymap as a compositor would send it: compiled from names, as text.
std::string keymap_text(const char* layout, const char* keycodes_from = "evdev")
{
    // The context ignores the XKB_DEFAULT_* variables, so the text depends on the arguments alone
    // and not on the machine's settings.
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), xkb_context_unref);
    // The fields are rules, model, layout, variant and options. keycodes_from therefore picks the
    // rules, and through them the numbering of the keys: "evdev" by default, "base" for the older
    // codes.
    const xkb_rule_names names{keycodes_from, "pc105", layout, "", ""};
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> map(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
    // An empty string reports a failed compile. The tests assert that the text is not empty before
    // they hand it to from_string, so a missing layout shows up as that and not as a refused
    // keymap.
    if (!map)
        return "";
    // libxkbcommon allocates this string with malloc and leaves it to the caller, hence std::free
    // as the deleter. The return copies it into a std::string first.
    std::unique_ptr<char, decltype(&std::free)> text(xkb_keymap_get_as_string(map.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                     std::free);
    return text.get();
}

// y and z tell the two groups apart: us has y on 21 and z on 44, de has them the other way round.
TEST(keymap_groups, a_list_of_layouts_maps_in_the_group_asked_for)
{
    const keymap first(keymap_names{"us,de", "", ""});
    EXPECT_EQ(first.map_text("yz"), (messages{{21}, {44}}));
    EXPECT_EQ(first.origin().group, 0u);
    EXPECT_EQ(first.origin().groups, 2u);
    EXPECT_EQ(first.origin().group_name, "English (US)");

    // The group argument counts from 0, so 1 selects de. "yz" now gives 44, 21 where the first
    // group gave 21, 44, and ü has key 26 to itself.
    const keymap second(keymap_names{"us,de", "", ""}, {"test"}, 1);
    EXPECT_EQ(second.map_text("yz\xc3\xbc"), (messages{{44}, {21}, {26}}));
    EXPECT_EQ(second.map_text("@"), (messages{{100, 16}})) << "AltGr of the second group";
    EXPECT_EQ(second.map_chord("ctrl+z"), (key_message{29, 21}));
    EXPECT_EQ(second.origin().group_name, "German");
    // An empty reason means that the character can be typed.
    EXPECT_EQ(second.why_untypable(U'\u00fc'), "");
}

TEST(keymap_groups, a_character_of_another_group_only_is_untypable_and_names_that_group)
{
    // Messages count groups from 1, while the constructor and origin().group count from 0. ü is on
    // de, which has index 1, so the text says group 2.
    const keymap map(keymap_names{"us,de,fr", "", ""});
    EXPECT_EQ(map.why_untypable(U'\u00fc'), "only in group 2 (German) of the keymap; the active group is 1 (English (US))");
    // rfind with position 0 tests for a prefix. de can also make é, with its dead acute and then
    // e, yet the group expected here is French, where é is a key of its own.
    EXPECT_EQ(map.why_untypable(U'\u00e9').rfind("only in group 3 (French) of the keymap", 0), 0u)
        << map.why_untypable(U'\u00e9');
    // One character of another group refuses the whole text, although the a before it has a key in
    // the active group.
    EXPECT_THROW(map.map_text("a\xc3\xbc"), lumotrace::untypable_text);
    // Two layouts make groups 0 and 1, so 2 is the first index out of range.
    EXPECT_THROW(keymap(keymap_names{"us,de", "", ""}, {"test"}, 2), lumotrace::keymap_error);
}

TEST(keymap_sources, a_keymap_string_maps_like_its_names_and_keeps_its_origin)
{
    const std::string text = keymap_text("de");
    ASSERT_FALSE(text.empty());
    const keymap map = keymap::from_string(text, {"the Wayland seat"});
    EXPECT_EQ(map.map_text("z\xc3\xbc@"), (messages{{21}, {26}, {100, 16}}));
    EXPECT_EQ(map.origin().source, "the Wayland seat");
    // A keymap in text form does not carry the layout name it was compiled from, so this stays
    // empty. The group name is part of the text and survives.
    EXPECT_EQ(map.origin().layout, "");
    EXPECT_EQ(map.origin().group_name, "German");

    try {
        // The unclosed brace makes the text fail to parse. With no layout names to quote, the
        // message names the source instead.
        keymap::from_string("xkb_keymap { nonsense", {"a broken keymap"});
        ADD_FAILURE() << "accepted";
    } catch (const lumotrace::keymap_error& e) {
        EXPECT_STREQ(e.what(), "cannot compile the keymap of a broken keymap");
    }
}

TEST(keymap_sources, a_keymap_without_evdev_key_codes_is_refused_plainly)
{
    // The same layout on the older key codes: the letters agree, Up does not.
    const std::string text = keymap_text("us", "base");
    ASSERT_FALSE(text.empty());
    try {
        keymap::from_string(text, {"an old X server"});
        ADD_FAILURE() << "accepted";
    } catch (const lumotrace::keymap_error& e) {
        // Only this part of the message is pinned; the words around it may change without failing
        // the test.
        EXPECT_NE(std::string(e.what()).find("the keymap of an old X server does not number its keys as evdev does"),
                  std::string::npos)
            << e.what();
    }
}

TEST(keymap_sources, names_say_where_they_came_from)
{
    keymap_names names{"us", "dvorak", "compose:ralt"};
    names.model = "pc104";
    const keymap map(names, {"--layout"});
    const lumotrace::keymap_origin& o = map.origin();
    EXPECT_EQ(o.source, "--layout");
    // No rules were set above, so this is the value that applies when names leave them out.
    EXPECT_EQ(o.rules, "evdev");
    EXPECT_EQ(o.model, "pc104");
    EXPECT_EQ(o.layout, "us");
    EXPECT_EQ(o.variant, "dvorak");
    EXPECT_EQ(o.options, "compose:ralt");
    // -1 stands for no X11 device, as these names came from none.
    EXPECT_EQ(o.x11_device, -1);
    // Dvorak has s on 39, where plain us has the semicolon, so this shows that the variant is
    // compiled in and not only recorded.
    EXPECT_EQ(map.map_text("s"), messages{{39}});
}

// The configuration files, written for each case.
class system_keyboard : public ::testing::Test {
protected:
    // Both paths lie in a fresh directory, so the machine's own configuration is not read. Neither
    // file exists until a test writes it.
    system_keyboard() : directory(test::make_scratch_directory("lumotrace-keyboard"))
    {
        files.default_keyboard = directory + "/keyboard";
        files.vconsole = directory + "/vconsole.conf";
    }
    ~system_keyboard() override { std::filesystem::remove_all(directory); }

    // Null text leaves the file absent, which is how a case says that there is no such file.
    // Removing the old one first keeps one case's file from reaching the next.
    void write(const std::string& path, const char* text)
    {
        std::filesystem::remove(path);
        if (text)
            std::ofstream(path) << text;
    }

    std::string directory;
    lumotrace::system_keyboard_files files;
};

TEST_F(system_keyboard, names_come_from_the_first_file_with_a_layout)
{
    struct case_ {
        const char* what;
        const char* default_keyboard; // null: no such file
        const char* vconsole;
        const char* layout;
        const char* variant;
        const char* options;
        const char* model;
        bool from_vconsole;
    };
    // A model that is not set reads as pc105, an unset variant or options as empty. Keys such as
    // BACKSPACE and KEYMAP change nothing. The variant "," is kept as written, since it holds one
    // empty entry for each of the two layouts.
    const case_ cases[] = {
        {"Debian's file, quoted", "XKBMODEL=\"pc104\"\nXKBLAYOUT=\"de\"\nXKBVARIANT=\"nodeadkeys\"\n"
                                  "XKBOPTIONS=\"compose:ralt\"\n\nBACKSPACE=\"guess\"\n",
         nullptr, "de", "nodeadkeys", "compose:ralt", "pc104", false},
        {"comments, blanks, single quotes and bare words",
         "# KEYBOARD CONFIGURATION FILE\n  XKBLAYOUT='fr'  # the layout\nXKBVARIANT=\nexport XKBOPTIONS=ctrl:nocaps\n",
         nullptr, "fr", "", "ctrl:nocaps", "pc105", false},
        {"an empty variant and groups", "XKBLAYOUT=\"us,de\"\nXKBVARIANT=\",\"\n", nullptr, "us,de", ",", "", "pc105",
         false},
        {"a commented-out layout does not count", "#XKBLAYOUT=\"de\"\n", "XKBLAYOUT=cz\nXKBMODEL=pc105\n", "cz", "", "",
         "pc105", true},
        {"no Debian file: vconsole.conf", nullptr, "KEYMAP=de\nXKBLAYOUT=de\nXKBVARIANT=neo\n", "de", "neo", "", "pc105",
         true},
        {"an empty layout falls through", "XKBLAYOUT=\"\"\n", "XKBLAYOUT=\"us\"\nXKBVARIANT=\"dvorak\"\n", "us",
         "dvorak", "", "pc105", true},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        write(files.default_keyboard, c.default_keyboard);
        write(files.vconsole, c.vconsole);
        const lumotrace::system_keyboard k = lumotrace::read_system_keyboard(files);
        EXPECT_EQ(k.names.layout, c.layout);
        EXPECT_EQ(k.names.variant, c.variant);
        EXPECT_EQ(k.names.options, c.options);
        EXPECT_EQ(k.names.model, c.model);
        EXPECT_EQ(k.source, c.from_vconsole ? files.vconsole : files.default_keyboard);
    }
}

TEST_F(system_keyboard, without_a_layout_anywhere_it_is_the_built_in_us)
{
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not deduce. The cases are no file, a variant without a layout, and lines that set nothing of
    // use.
    for (const char* text : {static_cast<const char*>(nullptr), "XKBVARIANT=dvorak\n", "garbage\n=\n"}) {
        write(files.default_keyboard, text);
        write(files.vconsole, text);
        const lumotrace::system_keyboard k = lumotrace::read_system_keyboard(files);
        EXPECT_EQ(k.names.layout, "us");
        // The dvorak of the second case is dropped: a variant counts only together with a layout
        // from the same file.
        EXPECT_EQ(k.names.variant, "");
        EXPECT_STREQ(k.source.c_str(), lumotrace::built_in_keyboard_source);
    }
}

TEST_F(system_keyboard, with_no_display_the_desktop_keymap_is_the_system_one)
{
    write(files.default_keyboard, "XKBLAYOUT=\"de\"\n");
    // With either variable set, the desktop could look for a display server, so both go before it
    // is constructed.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    lumotrace::desktop_options options;
    options.files = files;
    const lumotrace::desktop desktop(options);
    EXPECT_EQ(desktop.where(), lumotrace::desktop::kind::none);
    const keymap map = desktop.new_keyboard_keymap();
    EXPECT_EQ(map.origin().source, files.default_keyboard);
    // z on 21 is German. The built-in us would give 44, so the file's layout was really used.
    EXPECT_EQ(map.map_text("z"), messages{{21}});
}

} // namespace
