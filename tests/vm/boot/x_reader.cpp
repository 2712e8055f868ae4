// SPDX-License-Identifier: MIT
// An X client of the booted system's real Xorg that reads typed text as a
// desktop program does: a focused window, an input context of the locale's
// input method (Compose included) and Xutf8LookupString. Beside the text it
// times what happens to the keyboard the typing makes, each on the
// monotonic clock, in milliseconds from the start:
//   kernel      the kernel's add of the input device (a udev monitor)
//   udev        udevd's add of its event node, which Xorg waits for
//   xi_added    XInput 2: the X server added the device
//   xi_enabled  XInput 2: the X server enabled it
//   first_server, last_server
//               the X server's own time of the first key press and the
//               last key release (it stamps an event when it reads it)
//   first, last when this client read them
//   exit        when the command ended (run) or the last echo came (raw)
//
//   x-reader run TEXT COMMAND [ARGUMENT]...
//        starts COMMAND, reads until a quiet moment after it has ended
//   x-reader raw TEXT SOCKET SETTLE_MS
//        connects to the server itself, waits for XI2's enabled of the new
//        keyboard, then SETTLE_MS, then presses TEXT's letters (lowercase
//        a-z, the positions of a us keyboard), one message each
// Prints the text read, how it compares with TEXT (exact, start-lost N,
// end-lost N, wrong) and the times; status 0 when exact.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI.h>
#include <X11/extensions/XInput2.h>
#include <libudev.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const std::string keyboard_name = "lumotrace-keyboard";
// Keys come at most this long after the command ends (the X server reads
// them before the device goes); then the reading stops.
constexpr int quiet_ms = 700;
constexpr double give_up_ms = 60000;

[[noreturn]] void throw_errno(const std::string& step)
{
    throw std::system_error(errno, std::system_category(), step);
}

double monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <typename T, void (*Free)(T*)>
struct freer {
    void operator()(T* p) const { Free(p); }
};
void close_display(Display* d) { XCloseDisplay(d); }
void close_im(XIM im) { XCloseIM(im); }
void destroy_ic(XIC ic) { XDestroyIC(ic); }
using display_handle = std::unique_ptr<Display, freer<Display, close_display>>;
using im_handle = std::unique_ptr<std::remove_pointer_t<XIM>, freer<std::remove_pointer_t<XIM>, close_im>>;
using ic_handle = std::unique_ptr<std::remove_pointer_t<XIC>, freer<std::remove_pointer_t<XIC>, destroy_ic>>;
void unref_udev(udev* u) { udev_unref(u); }
void unref_monitor(udev_monitor* m) { udev_monitor_unref(m); }
void unref_device(udev_device* d) { udev_device_unref(d); }
using udev_handle = std::unique_ptr<udev, freer<udev, unref_udev>>;
using monitor_handle = std::unique_ptr<udev_monitor, freer<udev_monitor, unref_monitor>>;
using device_handle = std::unique_ptr<udev_device, freer<udev_device, unref_device>>;

// The milestones of one run, each once, the first time it happens.
class timeline {
public:
    explicit timeline(double start) : start(start) {}
    void mark(const std::string& name, double at_ms)
    {
        if (marks.count(name) == 0)
            marks[name] = at_ms - start;
    }
    void mark_last(const std::string& name, double at_ms) { marks[name] = at_ms - start; }
    // From now: the window and the monitors are ready.
    void restart() { start = monotonic_ms(); }
    std::string line() const
    {
        std::string out = "times";
        for (const char* name : {"kernel", "udev", "xi_added", "xi_enabled", "first_server", "first",
                                 "last_server", "last", "exit"}) {
            auto found = marks.find(name);
            char value[32] = "-";
            if (found != marks.end())
                std::snprintf(value, sizeof value, "%.1f", found->second);
            out += std::string(" ") + name + "=" + value;
        }
        return out;
    }

    double start;

private:
    std::map<std::string, double> marks;
};

// The kernel's and udevd's adds of the keyboard's devices.
class device_watch {
public:
    explicit device_watch(const char* source) : context(udev_new())
    {
        if (!context)
            throw std::runtime_error("udev_new failed");
        monitor.reset(udev_monitor_new_from_netlink(context.get(), source));
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "input", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor.get()) < 0)
            throw std::runtime_error(std::string("cannot watch udev's ") + source + " events");
    }
    int fd() const { return udev_monitor_get_fd(monitor.get()); }
    // An add of the keyboard (kernel: its input device; udev: its event node).
    bool added_keyboard(bool node)
    {
        device_handle device(udev_monitor_receive_device(monitor.get()));
        if (!device)
            return false;
        const char* action = udev_device_get_action(device.get());
        if (!action || std::strcmp(action, "add") != 0)
            return false;
        if (node && !udev_device_get_devnode(device.get()))
            return false;
        udev_device* named = node ? udev_device_get_parent(device.get()) : device.get();
        const char* name = named ? udev_device_get_sysattr_value(named, "name") : nullptr;
        return name && keyboard_name == name;
    }

private:
    udev_handle context;
    monitor_handle monitor;
};

std::string shown(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\' || c == '"')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

// How the text read compares with the text typed, in characters.
std::string compared(const std::string& got, const std::string& wanted)
{
    auto characters = [](const std::string& s) {
        std::size_t n = 0;
        for (char c : s)
            n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
        return n;
    };
    if (got == wanted)
        return "exact";
    std::size_t missing = characters(wanted) - characters(got);
    if (got.size() < wanted.size() && wanted.compare(wanted.size() - got.size(), got.size(), got) == 0)
        return "start-lost " + std::to_string(missing);
    if (got.size() < wanted.size() && wanted.compare(0, got.size(), got) == 0)
        return "end-lost " + std::to_string(missing);
    return "wrong";
}

// A device that XI2 announced may be gone before it is asked its name (a
// keyboard removed while Xorg still compiled its keymap): that error is an
// answer, every other one ends the program as Xlib's default does.
int xi_error_base = 0;
XErrorHandler default_error_handler = nullptr;
int on_x_error(Display* display, XErrorEvent* error)
{
    if (error->error_code == xi_error_base + XI_BadDevice)
        return 0;
    return default_error_handler(display, error);
}

// A focused window with an input context; the key events of the typing and
// XI2's hierarchy events of the new keyboard.
class text_window {
public:
    text_window()
    {
        if (!std::setlocale(LC_ALL, "") || !XSupportsLocale())
            throw std::runtime_error("the locale is not supported by Xlib (LANG=en_US.UTF-8?)");
        XSetLocaleModifiers("");
        display.reset(XOpenDisplay(nullptr));
        if (!display)
            throw std::runtime_error("cannot open the display (DISPLAY?)");
        Display* d = display.get();
        int event;
        if (!XQueryExtension(d, "XInputExtension", &xi_opcode, &event, &xi_error_base))
            throw std::runtime_error("no XInputExtension");
        default_error_handler = XSetErrorHandler(on_x_error);
        int major = 2, minor = 0;
        if (XIQueryVersion(d, &major, &minor) != Success)
            throw std::runtime_error("no XInput 2");

        window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(d, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_HierarchyChanged);
        XIEventMask mask{XIAllDevices, sizeof bits, bits};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        XMapWindow(d, window);
        for (XEvent e;;) {
            XWindowEvent(d, window, StructureNotifyMask, &e);
            if (e.type == MapNotify)
                break;
        }
        XSetInputFocus(d, window, RevertToParent, CurrentTime);

        im.reset(XOpenIM(d, nullptr, nullptr, nullptr));
        if (!im)
            throw std::runtime_error("XOpenIM failed");
        ic.reset(XCreateIC(im.get(), XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                           XNFocusWindow, window, nullptr));
        if (!ic)
            throw std::runtime_error("XCreateIC failed");
        XSetICFocus(ic.get());
        XSync(d, False);
    }

    int fd() const { return ConnectionNumber(display.get()); }

    // Handles every event that has come; notes the milestones.
    void take_events(timeline& times)
    {
        Display* d = display.get();
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            double now = monotonic_ms();
            if (e.type == GenericEvent && e.xcookie.extension == xi_opcode && XGetEventData(d, &e.xcookie)) {
                hierarchy(*static_cast<XIHierarchyEvent*>(e.xcookie.data), times, now);
                XFreeEventData(d, &e.xcookie);
                continue;
            }
            if (e.type == MappingNotify)
                XRefreshKeyboardMapping(&e.xmapping);
            if (e.type == KeyPress)
                times.mark("first_server", server_ms(e.xkey.time, now)), times.mark("first", now);
            if (e.type == KeyRelease)
                times.mark_last("last_server", server_ms(e.xkey.time, now)), times.mark_last("last", now);
            // The input method takes the dead keys and gives the composed
            // character with a later event.
            if (XFilterEvent(&e, None) || e.type != KeyPress)
                continue;
            char buffer[64];
            KeySym keysym;
            Status status;
            int n = Xutf8LookupString(ic.get(), &e.xkey, buffer, sizeof buffer, &keysym, &status);
            if (status == XLookupChars || status == XLookupBoth)
                text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Whether XI2 has enabled the keyboard (once it was added after start).
    bool enabled() const { return keyboard_enabled; }

    std::string text;

private:
    void hierarchy(const XIHierarchyEvent& event, timeline& times, double now)
    {
        for (int i = 0; i < event.num_info; ++i) {
            const XIHierarchyInfo& info = event.info[i];
            if (!(info.flags & (XIDeviceEnabled | XISlaveAdded)) || !is_keyboard(info.deviceid))
                continue;
            if (info.flags & XISlaveAdded)
                times.mark("xi_added", server_ms(event.time, now));
            if (info.flags & XIDeviceEnabled) {
                times.mark("xi_enabled", server_ms(event.time, now));
                keyboard_enabled = true;
            }
        }
    }

    bool is_keyboard(int id)
    {
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(display.get(), id, &count);
        bool named = info && count == 1 && keyboard_name == info[0].name;
        if (info)
            XIFreeDeviceInfo(info);
        return named;
    }

    // The X server stamps its events in milliseconds of the monotonic clock;
    // 32 bits of them: the value nearest to the moment of reading.
    static double server_ms(Time stamp, double now)
    {
        double wrap = 4294967296.0;
        double base = std::floor(now / wrap) * wrap;
        double at = base + static_cast<double>(stamp);
        return at > now + wrap / 2 ? at - wrap : at;
    }

    display_handle display;
    Window window = 0;
    int xi_opcode = 0;
    im_handle im;
    ic_handle ic;
    bool keyboard_enabled = false;
};

// Where everything arrives: the X connection and the two udev monitors.
class watcher {
public:

    // Waits up to ms for any of them and handles what came.
    void step(int ms)
    {
        pollfd fds[] = {{x.fd(), POLLIN, 0}, {kernel.fd(), POLLIN, 0}, {udevd.fd(), POLLIN, 0}};
        x.take_events(times);
        if (::poll(fds, 3, ms) < 0 && errno != EINTR)
            throw_errno("poll");
        double now = monotonic_ms();
        if (fds[1].revents & POLLIN && kernel.added_keyboard(false))
            times.mark("kernel", now);
        if (fds[2].revents & POLLIN && udevd.added_keyboard(true))
            times.mark("udev", now);
        x.take_events(times);
    }
    double elapsed() const { return monotonic_ms() - times.start; }

    text_window x;
    device_watch kernel{"kernel"};
    device_watch udevd{"udev"};
    timeline times{monotonic_ms()};
};

int report(const watcher& w, const std::string& wanted, const std::string& ending)
{
    std::string result = compared(w.x.text, wanted);
    std::cout << "text " << shown(w.x.text) << "\nresult " << result << "\n"
              << w.times.line() << " " << ending << std::endl;
    return result == "exact" ? 0 : 1;
}

int run_command(const std::string& wanted, char** argv)
{
    watcher w;
    w.times.restart();
    pid_t child = fork();
    if (child < 0)
        throw_errno("fork");
    if (child == 0) {
        execvp(argv[0], argv);
        std::perror(argv[0]);
        _exit(127);
    }
    std::optional<int> status;
    double ended = 0;
    while (!status || monotonic_ms() - ended < quiet_ms) {
        if (w.elapsed() > give_up_ms)
            throw std::runtime_error("the command did not end within a minute");
        w.step(20);
        int raw;
        if (!status && waitpid(child, &raw, WNOHANG) == child) {
            ended = monotonic_ms();
            w.times.mark("exit", ended);
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
    }
    return report(w, wanted, "status=" + std::to_string(*status));
}

int connect_socket(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw_errno("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        throw_errno("connect " + path);
    return fd;
}

// The evdev codes of a us keyboard's letters.
unsigned letter_code(char c)
{
    static const std::string rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static const unsigned first[] = {16, 30, 44};
    for (int row = 0; row < 3; ++row) {
        auto at = rows[row].find(c);
        if (at != std::string::npos)
            return first[row] + static_cast<unsigned>(at);
    }
    throw std::invalid_argument(std::string("raw types only a-z, not '") + c + "'");
}

int type_raw(const std::string& wanted, const std::string& socket_path, int settle_ms)
{
    watcher w;
    w.times.restart();
    int fd = connect_socket(socket_path);
    std::unique_ptr<int, void (*)(int*)> closing(&fd, [](int* f) { ::close(*f); });
    while (!w.x.enabled()) {
        if (w.elapsed() > give_up_ms)
            throw std::runtime_error("XI2 did not enable the keyboard within a minute");
        w.step(5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    for (char c : wanted) {
        std::string message = "{\"keycodes\":[" + std::to_string(letter_code(c)) + "]}";
        if (::send(fd, message.data(), message.size(), MSG_EOR) < 0)
            throw_errno("send");
        char echo[256];
        if (::recv(fd, echo, sizeof echo, 0) <= 0)
            throw std::runtime_error("no echo");
        // Paced like the command, far below what a reader may lose.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    w.times.mark("exit", monotonic_ms());
    // Stays connected until the keys have come, or a quiet moment.
    double last_change = monotonic_ms();
    for (std::size_t seen = 0; monotonic_ms() - last_change < quiet_ms && w.x.text != wanted;) {
        w.step(20);
        if (w.x.text.size() != seen)
            seen = w.x.text.size(), last_change = monotonic_ms();
    }
    return report(w, wanted, "settle=" + std::to_string(settle_ms));
}

} // namespace

int main(int argc, char** argv)
{
    const std::string usage = "usage: x-reader run TEXT COMMAND [ARGUMENT]... | x-reader raw TEXT SOCKET SETTLE_MS";
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "run" && argc >= 4)
            return run_command(argv[2], argv + 3);
        if (mode == "raw" && argc == 5)
            return type_raw(argv[2], argv[3], std::stoi(argv[4]));
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
        return 1;
    }
    std::cerr << usage << "\n";
    return 2;
}
