// SPDX-License-Identifier: MIT
// The desktop that is really there, as the server's new keyboard meets it:
// the keymap it gives that keyboard, and the moment the keyboard is live.
// On Wayland (WAYLAND_DISPLAY), the seat's keymap; else on X11 (DISPLAY set
// to a server of this machine, answering), the X server's own keymap for
// the new device once it has enabled it; elsewhere the system's keyboard
// configuration, which a console or a desktop started later reads for a
// new keyboard.
#pragma once

#include "lumotrace/keymap.hpp"
#include "lumotrace/protocol.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace lumotrace {

// Where the system keeps its keyboard configuration: Debian's
// keyboard-configuration, else systemd-localed's settings.
struct system_keyboard_files {
    std::string default_keyboard = "/etc/default/keyboard";
    std::string vconsole = "/etc/vconsole.conf";
};

// The source of the keymap when the system has no layout configured.
inline constexpr const char* built_in_keyboard_source = "built-in us";

struct system_keyboard {
    keymap_names names;
    // The file the names come from; "built-in us" when neither file has a
    // layout (XKBLAYOUT).
    std::string source;
};

// XKBMODEL, XKBLAYOUT, XKBVARIANT and XKBOPTIONS of the first file that
// sets XKBLAYOUT, as a shell reads those assignments; else us.
system_keyboard read_system_keyboard(const system_keyboard_files& files = {});

// After the new keyboard is seen: on X11, how long its keymap must stand
// still (a desktop may re-apply its own layout to a new device; keys sent
// at once after the X server enabled it all arrived in the emulated
// machine); elsewhere, how long after udev has finished with it a desktop
// takes to open it (an emulated Xorg enabled it 49 to 100 ms after udev's
// event, for a keymap it had compiled before; a keymap new to it took 308
// to 499 ms, which only the X11 path sees); without udevd, after the
// kernel has added it (a console reads a keyboard at once).
inline constexpr std::chrono::milliseconds x11_settle{20};
inline constexpr std::chrono::milliseconds udev_settle{200};
inline constexpr std::chrono::milliseconds kernel_settle{50};
// Where no announcement can be heard at all (no X server, and no netlink
// socket for udev's or the kernel's events): a blind wait, as before.
inline constexpr std::chrono::milliseconds unwatched_wait{500};

struct desktop_options {
    // The keyboard to watch for (tests watch for devices they make).
    std::string device_name = protocol::device_name;
    system_keyboard_files files;
};

class desktop {
public:
    enum class kind { x11, wayland, none };

    // Finds the desktop and begins watching for a new keyboard (XInput 2
    // hierarchy events on X11, a udev monitor elsewhere): make it before
    // connecting to the server, so that nothing is missed.
    explicit desktop(desktop_options options = {});
    ~desktop();
    desktop(desktop&&) noexcept;
    desktop& operator=(desktop&&) noexcept;

    kind where() const;

    // Waits until the new keyboard is live, at most bound: true if it is.
    // On X11 until the X server has enabled it and its keymap stands
    // still; elsewhere until udev has finished with it, plus udev_settle.
    bool wait_until_live(std::chrono::milliseconds bound);

    // The keymap in force for the new keyboard now: on X11 the device's, in
    // the active group (before it is live, the core keyboard's); on Wayland
    // the seat's; elsewhere the system's configuration (first group).
    // Throws keymap_error.
    keymap new_keyboard_keymap() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace lumotrace
