// SPDX-License-Identifier: MIT
// The uinput virtual keyboard: lookup of the node, creation and removal of
// the device, and the typing of key messages.
#include "keyboard.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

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

constexpr char device_name[] = "lumotrace-keyboard";
constexpr unsigned short device_vendor = 0x0c40;
constexpr unsigned short device_product = 0x800a;
constexpr unsigned short device_version = 1;

// The enabled key codes: KEY_ESC..KEY_KP0 and KEY_ZENKAKUHANKAKU..KEY_PAUSE.
constexpr struct {
    int first;
    int last;
} key_ranges[] = {{1, 82}, {85, 119}};

// The JSON reader recurses once per nested array or object, on the
// session's 64 KiB coroutine stack; deeper messages are refused unread.
constexpr int max_nesting = 32;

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
    throw std::system_error(errno, std::system_category(), step);
}

void check_ioctl(int result, const char* step)
{
    if (result < 0)
        throw_errno(step);
}

// Brackets inside strings do not count; escapes are skipped whole.
void check_nesting(const std::string& text)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_nesting)
                throw boost::property_tree::json_parser_error("nesting too deep", "", 0);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// Property Tree's JSON reader, run straight over the message's bytes: the
// stream form read_json(std::istream&) runs the same parser with the same
// callbacks, but pulls every character through a stream buffer iterator,
// which costs as much again as the parse.
boost::property_tree::ptree read_json_bytes(const std::string& text)
{
    namespace json = boost::property_tree::json_parser::detail;
    json::standard_callbacks<boost::property_tree::ptree> callbacks;
    json::encoding<char> encoding;
    json::read_json_internal(text.data(), text.data() + text.size(), encoding, callbacks, std::string());
    boost::property_tree::ptree tree;
    tree.swap(callbacks.output());
    return tree;
}

// The stream-based get_value<unsigned short>() builds a string stream per
// code, which costs as much as the code's write. Up to five decimal digits
// and nothing else, of at most 65535, is what it reads as exactly that
// number (leading zeros included); everything else, signs, white space and
// failures among it, still goes through get_value itself.
unsigned short key_code(const boost::property_tree::ptree& element)
{
    const std::string& text = element.data();
    if (!text.empty() && text.size() <= 5) {
        unsigned value = 0;
        std::size_t i = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (i == text.size() && value <= 65535)
            return static_cast<unsigned short>(value);
    }
    return element.get_value<unsigned short>();
}

void write_event(int fd, input_event& event)
{
    timeval now;
    gettimeofday(&now, nullptr);
    event.input_event_sec = now.tv_sec;
    event.input_event_usec = now.tv_usec;
    if (write(fd, &event, sizeof event) < 0)
        std::cerr << std::strerror(errno) << "\n";
}

} // namespace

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
        return devnode;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

keyboard::keyboard()
{
    std::string devnode = find_uinput_devnode();
    if (devnode.empty())
        throw std::runtime_error("no uinput device found");

    std::cout << devnode << "\n";

    uinput_fd = open(devnode.c_str(), O_WRONLY | O_NONBLOCK);
    if (uinput_fd < 0)
        throw_errno("open /dev/uinput");
    fd_guard guard(uinput_fd);

    check_ioctl(ioctl(uinput_fd, UI_SET_EVBIT, EV_KEY), "ioctl UI_SET_EVBIT");
    check_ioctl(ioctl(uinput_fd, UI_SET_EVBIT, EV_SYN), "ioctl UI_SET_EVBIT");
    for (const auto& range : key_ranges)
        for (int code = range.first; code <= range.last; ++code)
            check_ioctl(ioctl(uinput_fd, UI_SET_KEYBIT, code), "ioctl UI_SET_KEYBIT");

    uinput_user_dev description;
    std::memset(&description, 0, sizeof description);
    std::memcpy(description.name, device_name, sizeof device_name);
    description.id.bustype = BUS_USB;
    description.id.vendor = device_vendor;
    description.id.product = device_product;
    description.id.version = device_version;
    if (write(uinput_fd, &description, sizeof description) < 0)
        throw_errno("write");

    check_ioctl(ioctl(uinput_fd, UI_DEV_CREATE), "ioctl UI_DEV_CREATE");
    guard.dismiss();
}

keyboard::~keyboard()
{
    if (ioctl(uinput_fd, UI_DEV_DESTROY) < 0)
        std::cerr << "error on destroying keyboard\n";
    close(uinput_fd);
}

keyboard& keyboard::send_keys(const std::string& text)
{
    check_nesting(text);

    boost::property_tree::ptree tree = read_json_bytes(text);

    const boost::property_tree::ptree& codes = tree.get_child("keycodes");
    std::vector<input_event> events;
    events.reserve(codes.size());
    for (const auto& child : codes) {
        input_event event{};
        event.type = EV_KEY;
        event.code = key_code(child.second);
        events.push_back(event);
    }

    for (int value : {1, 0}) {
        for (auto& event : events) {
            event.value = value;
            write_event(uinput_fd, event);
        }
        input_event report{};
        report.type = EV_SYN;
        report.code = SYN_REPORT;
        write_event(uinput_fd, report);
    }
    return *this;
}
