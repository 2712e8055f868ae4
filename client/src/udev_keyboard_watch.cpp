// SPDX-License-Identifier: MIT
#include "udev_keyboard_watch.hpp"

#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace lumotrace {

namespace {

// udevd listens here while it runs; libudev tells the same way.
constexpr const char* udevd_control = "/run/udev/control";

// A device received from the monitor carries a reference that the receiver must release.
struct device_unref {
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

} // namespace

void udev_release::operator()(udev* u) const
{
    ::udev_unref(u);
}

void udev_release::operator()(udev_monitor* m) const
{
    ::udev_monitor_unref(m);
}

std::unique_ptr<udev_keyboard_watch> udev_keyboard_watch::open(std::string device_name)
{
    udev_handle context(udev_new());
    if (!context)
        return nullptr;
    // The udev source announces a device after the rules have run. Without udevd nothing would
    // arrive there, so the kernel's source is used instead.
    const bool from_udevd = access(udevd_control, F_OK) == 0;
    udev_monitor_handle monitor(udev_monitor_new_from_netlink(context.get(), from_udevd ? "udev" : "kernel"));
    // The filter is set before receiving is enabled, so that events of other subsystems do not
    // queue up first.
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "input", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0)
        return nullptr;
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<udev_keyboard_watch>(
        new udev_keyboard_watch(std::move(context), std::move(monitor), std::move(device_name), from_udevd));
}

udev_keyboard_watch::udev_keyboard_watch(udev_handle context, udev_monitor_handle monitor, std::string device_name,
                                         bool from_udevd)
    : context_(std::move(context)), monitor_(std::move(monitor)), device_name_(std::move(device_name)),
      from_udevd_(from_udevd)
{
}

// The event node (eventN) whose input device (its parent) has the name:
// that is what a desktop opens.
bool udev_keyboard_watch::matches(udev_device* device) const
{
    const char* action = udev_device_get_action(device);
    const char* sysname = udev_device_get_sysname(device);
    if (!action || std::strcmp(action, "add") != 0 || !sysname || std::strncmp(sysname, "event", 5) != 0)
        return false;
    // The name is an attribute of the parent, not of the event node. The parent belongs to the
    // child device and must not be released separately.
    udev_device* input = udev_device_get_parent_with_subsystem_devtype(device, "input", nullptr);
    const char* name = input ? udev_device_get_sysattr_value(input, "name") : nullptr;
    return name && device_name_ == name;
}

// Checks events one by one until one matches or the time is up; events that arrived since open are
// still queued and count.
bool udev_keyboard_watch::wait_until_added(clock::time_point deadline)
{
    const int fd = udev_monitor_get_fd(monitor_.get());
    for (;;) {
        // Rounds up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and report failure
        // before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        // A timeout and an interrupted poll both return to the top, where the time left is worked
        // out afresh.
        if (poll(&ready, 1, static_cast<int>(left)) <= 0)
            continue;
        std::unique_ptr<udev_device, device_unref> device(udev_monitor_receive_device(monitor_.get()));
        if (device && matches(device.get()))
            return true;
    }
}

} // namespace lumotrace
