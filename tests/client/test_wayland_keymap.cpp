// SPDX-License-Identifier: MIT
// The desktop on Wayland: the seat's keymap as a compositor sends it, from
// a small compositor in the test process (libwayland-server) that has one
// seat and sends a keymap to each keyboard asked for.
#include "lumotrace/desktop.hpp"
#include "lumotrace/keymap.hpp"

#include "process.hpp"

#include <gtest/gtest.h>

#include <wayland-server.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using lumotrace::key_message;
using messages = std::vector<key_message>;

std::string keymap_text(const char* layout)
{
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), xkb_context_unref);
    const xkb_rule_names names{"evdev", "pc105", layout, "", ""};
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> map(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
    // The string is malloc'ed by libxkbcommon and owned by the caller, so std::free releases it
    // once the return has copied it.
    std::unique_ptr<char, decltype(&std::free)> text(xkb_keymap_get_as_string(map.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                     std::free);
    return text.get();
}

// The event loop runs on a thread of its own, so the test can wait for replies on the main thread.
// The static handlers below run on the loop's thread and read keymap_ and capabilities_, which do
// not change after construction.
class compositor {
public:
    // capabilities: what the seat says it has.
    compositor(const std::string& name, std::string keymap, std::uint32_t capabilities)
        : display_(wl_display_create()), keymap_(std::move(keymap)), capabilities_(capabilities)
    {
        // libwayland creates the socket in XDG_RUNTIME_DIR, so that must be set before a
        // compositor is constructed. The socket exists before the thread starts, so a client may
        // connect as soon as the constructor returns.
        if (!display_ || wl_display_add_socket(display_, name.c_str()) != 0)
            throw std::runtime_error("cannot start the compositor");
        wl_global_create(display_, &wl_seat_interface, 4, this, bind_seat);
        thread_ = std::thread([this] { wl_display_run(display_); });
    }
    ~compositor()
    {
        // The loop has to stop and its thread be joined before anything is destroyed, or it would
        // go on using freed objects. Clients go before the display, because wl_display_destroy
        // does not destroy them.
        wl_display_terminate(display_);
        thread_.join();
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
    }

private:
    static void bind_seat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id)
    {
        auto* self = static_cast<compositor*>(data);
        wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
        // self becomes the seat's user data, from which get_keyboard takes the keymap.
        wl_resource_set_implementation(seat, &seat_implementation, self, nullptr);
        // This event tells a client whether the seat has a keyboard, so it is sent as soon as the
        // seat is bound.
        wl_seat_send_capabilities(seat, self->capabilities_);
    }
    static void get_pointer(wl_client*, wl_resource*, std::uint32_t) {}
    static void get_touch(wl_client*, wl_resource*, std::uint32_t) {}
    static void release(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
    static void get_keyboard(wl_client* client, wl_resource* seat, std::uint32_t id)
    {
        auto* self = static_cast<compositor*>(wl_resource_get_user_data(seat));
        wl_resource* keyboard = wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
        wl_resource_set_implementation(keyboard, &keyboard_implementation, nullptr, nullptr);
        // The keymap with its terminating null, in a file of its own.
        const int fd = memfd_create("keymap", MFD_CLOEXEC);
        // The extra byte is the terminating null that c_str() guarantees; the size sent to the
        // client includes it.
        const std::size_t size = self->keymap_.size() + 1;
        if (fd < 0 || write(fd, self->keymap_.c_str(), size) != static_cast<ssize_t>(size))
            throw std::runtime_error("cannot write the keymap");
        // libwayland duplicates the descriptor when it queues the event, so this copy can be
        // closed straight away.
        wl_keyboard_send_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
        close(fd);
    }

    // The handlers must stand in the protocol's order of requests, since libwayland calls them by
    // position. The word struct is needed because the header also declares a variable of the same
    // name, which hides the type.
    static constexpr struct wl_seat_interface seat_implementation{get_pointer, get_keyboard, get_touch, release};
    static constexpr struct wl_keyboard_interface keyboard_implementation{release};

    wl_display* display_;
    std::string keymap_;
    std::uint32_t capabilities_;
    std::thread thread_;
};

class wayland_desktop : public ::testing::Test {
protected:
    wayland_desktop() : runtime(test::make_scratch_directory("lumotrace-wayland"))
    {
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // The tests give their compositor this same name. DISPLAY is removed so that no X server
        // of the machine can answer instead.
        setenv("WAYLAND_DISPLAY", "seat-test", 1);
        unsetenv("DISPLAY");
        options.files.default_keyboard = runtime + "/keyboard";
        options.files.vconsole = runtime + "/vconsole.conf";
        // French differs from the German the compositor sends, so the codes show which source was
        // used: @ is 100, 16 on de but 100, 11 on fr.
        std::ofstream(options.files.default_keyboard) << "XKBLAYOUT=fr\n";
    }
    ~wayland_desktop() override
    {
        unsetenv("WAYLAND_DISPLAY");
        std::filesystem::remove_all(runtime);
    }

    std::string runtime;
    lumotrace::desktop_options options;
};

TEST_F(wayland_desktop, the_keymap_is_the_one_the_compositor_sends_for_the_seat)
{
    compositor seat("seat-test", keymap_text("de"), WL_SEAT_CAPABILITY_KEYBOARD | WL_SEAT_CAPABILITY_POINTER);
    // The compositor is declared first, so it is listening when the desktop is made and outlives
    // it at the end of the test.
    const lumotrace::desktop desktop(options);
    EXPECT_EQ(desktop.where(), lumotrace::desktop::kind::wayland);
    const lumotrace::keymap map = desktop.new_keyboard_keymap();
    EXPECT_EQ(map.origin().source, "the Wayland seat");
    EXPECT_EQ(map.map_text("z\xc3\xbc@"), (messages{{21}, {26}, {100, 16}}));
}

TEST_F(wayland_desktop, without_a_keyboard_on_the_seat_or_a_compositor_the_system_configuration_holds)
{
    {
        // The seat offers only a pointer, so its German keymap must not be used even though a
        // compositor answers.
        compositor seat("seat-test", keymap_text("de"), WL_SEAT_CAPABILITY_POINTER);
        const lumotrace::keymap map = lumotrace::desktop(options).new_keyboard_keymap();
        EXPECT_EQ(map.origin().source, options.files.default_keyboard);
        // a on 16 is the French of the system file; German has it on 30.
        EXPECT_EQ(map.map_text("a"), messages{{16}});
    }
    // The block above has ended and taken its compositor along, while WAYLAND_DISPLAY still names
    // the socket. A failed connection has to fall back to the system file and not throw.
    const lumotrace::keymap map = lumotrace::desktop(options).new_keyboard_keymap();
    EXPECT_EQ(map.origin().source, options.files.default_keyboard) << "no compositor answers";
}

} // namespace
