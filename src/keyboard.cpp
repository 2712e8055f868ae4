// SPDX-License-Identifier: MIT
// The uinput virtual keyboard: lookup of the node, creation and removal of
// the device, and the typing of key messages on it.
#include "keyboard.hpp"

#include "key_message.hpp"

#include <lumotrace/protocol.hpp>

#include <fcntl.h>
#include <libudev.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace protocol = lumotrace::protocol;

// The shared header gives the bus as a number; it is the kernel's BUS_USB.
static_assert(protocol::device_bustype == BUS_USB);

// Two overloads let one deleter serve both handles; unique_ptr calls it only for a pointer that is
// not null.
struct udev_releaser {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

// Closes the node unless the device came to life.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd(fd) {}
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    void dismiss() { fd = -1; }

private:
    int fd;
};

[[noreturn]] void throw_errno(const char* step)
{
    // Takes errno at once, before unwinding runs fd_guard's close, which could overwrite it.
    throw std::system_error(errno, std::system_category(), step);
}

void check_ioctl(int result, const char* step)
{
    if (result < 0)
        throw_errno(step);
}

// Stamps the event with the current time. A failed write is printed, not thrown, so send_keys goes
// on and still attempts the releases.
void write_event(int fd, input_event& event)
{
    timeval now;
    gettimeofday(&now, nullptr);
    event.input_event_sec = now.tv_sec;
    event.input_event_usec = now.tv_usec;
    if (write(fd, &event, sizeof event) < 0)
        std::cerr << std::strerror(errno) << "\n";
}

// The node path of the "misc" device "uinput", or "" when there is none.
std::string find_uinput_devnode()
{
    std::unique_ptr<udev, udev_releaser> context(udev_new());
    if (!context)
        return {};
    std::unique_ptr<udev_device, udev_releaser> device(
        udev_device_new_from_subsystem_sysname(context.get(), "misc", "uinput"));
    if (!device)
        return {};
    const char* devnode = udev_device_get_devnode(device.get());
    if (!devnode)
        return {};
    try {
        // The text belongs to the device object, so it is copied into the result before the
        // unique_ptrs release their handles.
        return devnode;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

} // namespace

keyboard::keyboard()
{
    std::string devnode = find_uinput_devnode();
    if (devnode.empty())
        throw std::runtime_error("no uinput device found");

    std::cout << devnode << "\n";

    uinput_fd = open(devnode.c_str(), O_WRONLY | O_NONBLOCK);
    if (uinput_fd < 0)
        throw_errno("open /dev/uinput");
    // A constructor that throws gets no destructor call, so until dismiss() only this guard closes
    // the node.
    fd_guard guard(uinput_fd);

    // Event types and key codes have to be enabled before UI_DEV_CREATE; the kernel drops events
    // the device did not declare.
    check_ioctl(ioctl(uinput_fd, UI_SET_EVBIT, EV_KEY), "ioctl UI_SET_EVBIT");
    check_ioctl(ioctl(uinput_fd, UI_SET_EVBIT, EV_SYN), "ioctl UI_SET_EVBIT");
    // Both ends of a range are included: first 2 and last 4 would enable 2, 3 and 4.
    for (const auto& range : protocol::enabled_key_ranges)
        for (unsigned code = range.first; code <= range.last; ++code)
            check_ioctl(ioctl(uinput_fd, UI_SET_KEYBIT, static_cast<int>(code)), "ioctl UI_SET_KEYBIT");

    uinput_user_dev description;
    // Zeroes the fields not set below, such as the axis tables, so no stack contents reach the
    // kernel.
    std::memset(&description, 0, sizeof description);
    static_assert(sizeof protocol::device_name <= sizeof description.name);
    std::memcpy(description.name, protocol::device_name, sizeof protocol::device_name);
    description.id.bustype = protocol::device_bustype;
    description.id.vendor = protocol::device_vendor;
    description.id.product = protocol::device_product;
    description.id.version = protocol::device_version;
    // The description has to be written before UI_DEV_CREATE, which builds the device from it.
    if (write(uinput_fd, &description, sizeof description) < 0)
        throw_errno("write");

    check_ioctl(ioctl(uinput_fd, UI_DEV_CREATE), "ioctl UI_DEV_CREATE");
    // Construction can no longer fail, so closing the descriptor passes to the destructor.
    guard.dismiss();
}

keyboard::~keyboard()
{
    // The device is removed while its descriptor is still open. A failure is only printed, since a
    // destructor must not throw.
    if (ioctl(uinput_fd, UI_DEV_DESTROY) < 0)
        std::cerr << "error on destroying keyboard\n";
    close(uinput_fd);
}

keyboard& keyboard::send_keys(const std::string& text)
{
    // Every code is read before the first write: a malformed message
    // writes nothing.
    const std::vector<unsigned short> codes = read_key_codes(text);

    // All presses come first, then all releases in the same order, so the keys of one message are
    // held together. Codes 29 and 44 give 29 down, 44 down, report, 29 up, 44 up, report.
    for (int value : {1, 0}) {
        for (unsigned short code : codes) {
            input_event event{};
            event.type = EV_KEY;
            event.code = code;
            event.value = value;
            write_event(uinput_fd, event);
        }
        // The report ends the batch: readers take the events before it as one simultaneous change,
        // separate from the next round.
        input_event report{};
        report.type = EV_SYN;
        report.code = SYN_REPORT;
        write_event(uinput_fd, report);
    }
    return *this;
}
