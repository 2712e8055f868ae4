// SPDX-License-Identifier: MIT
#include "lumotrace/desktop.hpp"

#include "udev_keyboard_watch.hpp"
#include "wayland_keymap.hpp"
#include "x11_keyboard.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace lumotrace {

namespace {

bool set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

// At most one of the two watches is open, and there may be none. wait_until_live() goes by these
// pointers, not by where.
struct desktop::impl {
    desktop_options options;
    kind where = kind::none;
    std::unique_ptr<x11_keyboard_watch> x11;
    std::unique_ptr<udev_keyboard_watch> udev;
};

desktop::desktop(desktop_options options) : impl_(std::make_unique<impl>())
{
    impl& d = *impl_;
    d.options = std::move(options);
    // In a Wayland session, DISPLAY is Xwayland's, whose keyboards are the
    // compositor's stand-ins: it never sees the new one.
    if (set("WAYLAND_DISPLAY")) {
        d.where = kind::wayland;
    } else if ((d.x11 = x11_keyboard_watch::open(d.options.device_name))) {
        d.where = kind::x11;
        return;
    }
    // Reached under Wayland and also when no X11 watch could be opened; in the second case where
    // stays none.
    d.udev = udev_keyboard_watch::open(d.options.device_name);
}

desktop::~desktop() = default;
desktop::desktop(desktop&&) noexcept = default;
desktop& desktop::operator=(desktop&&) noexcept = default;

desktop::kind desktop::where() const
{
    return impl_->where;
}

bool desktop::wait_until_live(std::chrono::milliseconds bound)
{
    using clock = std::chrono::steady_clock;
    // One deadline covers both finding the keyboard and letting it settle, so the two together
    // keep to the bound.
    const clock::time_point deadline = clock::now() + bound;
    impl& d = *impl_;
    if (d.x11)
        return d.x11->wait_until_live(deadline, x11_settle);
    if (!d.udev) {
        // With nothing to watch, a set time has to do. If the bound is shorter than that, the
        // sleep ends at the deadline and the result is false.
        std::this_thread::sleep_until(std::min(deadline, clock::now() + unwatched_wait));
        return clock::now() < deadline;
    }
    if (!d.udev->wait_until_added(deadline))
        return false;
    // Settling starts when the keyboard is seen. If that takes 900 ms of a 1000 ms bound and
    // settling needs 200 ms, the sleep stops at 1000 ms and the result is false.
    const clock::time_point settled = clock::now() + (d.udev->from_udevd() ? udev_settle : kernel_settle);
    std::this_thread::sleep_until(std::min(deadline, settled));
    return clock::now() >= settled;
}

keymap desktop::new_keyboard_keymap() const
{
    const impl& d = *impl_;
    if (d.x11)
        return d.x11->current_keymap();
    // A Wayland seat that gives no keymap falls through to the system's keyboard settings.
    if (d.where == kind::wayland)
        if (std::optional<std::string> text = wayland_seat_keymap())
            return keymap::from_string(*text, {"the Wayland seat"});
    system_keyboard system = read_system_keyboard(d.options.files);
    return keymap(system.names, {system.source});
}

} // namespace lumotrace
