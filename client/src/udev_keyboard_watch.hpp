// SPDX-License-Identifier: MIT
// The moment the server's new keyboard is ready for a desktop that finds
// keyboards through udev: udev has finished with its event node (its rules
// have run, and the desktop's input library hears of it now). Where no
// udevd runs (an initramfs, a container), the kernel's own announcement of
// the node is all there is.
#pragma once

#include <chrono>
#include <memory>
#include <string>

struct udev;
struct udev_device;
struct udev_monitor;

namespace lumotrace {

struct udev_release {
    void operator()(udev* u) const;
    void operator()(udev_monitor* m) const;
};
using udev_handle = std::unique_ptr<udev, udev_release>;
using udev_monitor_handle = std::unique_ptr<udev_monitor, udev_release>;

class udev_keyboard_watch {
public:
    using clock = std::chrono::steady_clock;

    // Begins listening, so that a device added from now on is seen. Null
    // if the system gives no such events (no netlink in a sandbox).
    static std::unique_ptr<udev_keyboard_watch> open(std::string device_name);

    // Until the event node of an input device of the name has been added:
    // true if so before the deadline.
    bool wait_until_added(clock::time_point deadline);

    // Whether the events are udev's (true) or the kernel's.
    bool from_udevd() const { return from_udevd_; }

private:
    udev_keyboard_watch(udev_handle context, udev_monitor_handle monitor, std::string device_name, bool from_udevd);
    bool matches(udev_device* device) const;

    udev_handle context_;
    udev_monitor_handle monitor_;
    std::string device_name_;
    bool from_udevd_;
};

} // namespace lumotrace
