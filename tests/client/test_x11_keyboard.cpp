// SPDX-License-Identifier: MIT
// The desktop on a real X server (Xvfb): the watch sees a keyboard that is
// added after it began, and only such a one, and the keymap is the one the
// server holds for that device, as it is when asked.
#include "x_group_lock.h"
#include "x_server.hpp"

#include "lumotrace/desktop.hpp"
#include "lumotrace/keymap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using lumotrace::key_message;
using messages = std::vector<key_message>;

// Long enough for a loaded machine; a watch that works ends well before.
constexpr auto bound = 20s;

class x11_desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::x_server::available())
            GTEST_SKIP() << "Xvfb or setxkbmap is not installed";
        server = std::make_unique<test::x_server>();
        setenv("DISPLAY", server->display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override { unsetenv("DISPLAY"); }

    static lumotrace::desktop watching(const std::string& name)
    {
        lumotrace::desktop_options options;
        options.device_name = name;
        return lumotrace::desktop(options);
    }

    std::unique_ptr<test::x_server> server;
};

TEST_F(x11_desktop, a_keyboard_added_after_the_watch_began_is_live_and_its_keymap_is_the_devices)
{
    lumotrace::desktop desktop = watching("probe keyboard");
    lumotrace::desktop unwaited = watching("probe keyboard");
    EXPECT_EQ(desktop.where(), lumotrace::desktop::kind::x11);
    const int id = server->add_master("probe");
    ASSERT_TRUE(desktop.wait_until_live(bound));
    // Also without a wait (after a fixed one), once the server has said so.
    EXPECT_EQ(unwaited.new_keyboard_keymap().origin().x11_device, id);

    lumotrace::keymap map = desktop.new_keyboard_keymap();
    EXPECT_EQ(map.origin().source, "the X server's keyboard " + std::to_string(id));
    EXPECT_EQ(map.origin().x11_device, id);
    EXPECT_EQ(map.origin().x11_display, server->display());
    EXPECT_EQ(map.map_text("z"), messages{{44}});

    // The device's own keymap, not the core keyboard's, as it is when asked.
    ASSERT_TRUE(server->setxkbmap({"-device", std::to_string(id), "de"}));
    map = desktop.new_keyboard_keymap();
    EXPECT_EQ(map.map_text("z\xc3\xbc@"), (messages{{21}, {26}, {100, 16}}));
    EXPECT_EQ(map.origin().group_name, "German");
}

TEST_F(x11_desktop, another_keyboard_or_one_there_before_is_not_taken_for_the_new_one)
{
    server->add_master("older");
    lumotrace::desktop older = watching("older keyboard");
    lumotrace::desktop other = watching("probe keyboard");
    server->add_master("unrelated");
    EXPECT_FALSE(older.wait_until_live(300ms));
    EXPECT_FALSE(other.wait_until_live(300ms));
    // Until then: the core keyboard's keymap.
    ASSERT_TRUE(server->setxkbmap({"fr"}));
    const lumotrace::keymap map = other.new_keyboard_keymap();
    EXPECT_EQ(map.origin().source, "the X server's core keyboard");
    EXPECT_EQ(map.map_text("a"), messages{{16}});
}

TEST_F(x11_desktop, several_groups_map_in_the_group_the_server_says_is_active)
{
    ASSERT_TRUE(server->setxkbmap({"us,de"}));
    lumotrace::keymap map = watching("probe keyboard").new_keyboard_keymap();
    EXPECT_EQ(map.origin().groups, 2u);
    EXPECT_EQ(map.origin().group, 0u);
    EXPECT_EQ(map.map_text("z"), messages{{44}});
    EXPECT_EQ(map.why_untypable(U'\u00fc'),
              "only in group 2 (German) of the keymap; the active group is 1 (English (US))");

    // The desktop's switcher locks the second group: German it is.
    ASSERT_EQ(lock_core_keyboard_group(server->display().c_str(), 1), 0);
    map = watching("probe keyboard").new_keyboard_keymap();
    EXPECT_EQ(map.origin().group, 1u);
    EXPECT_EQ(map.map_text("z\xc3\xbc"), (messages{{21}, {26}}));
    EXPECT_EQ(map.why_untypable(U'\u00fc'), "");
}

} // namespace
