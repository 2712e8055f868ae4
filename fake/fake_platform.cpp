// SPDX-License-Identifier: MIT
// Preloadable stand-in for libudev's lookup and for the uinput node; see
// README.md beside this file for its settings and its records.
//
// It runs inside the server's coroutines, whose stacks are small: every
// buffer here is static. The server is single-threaded, so is this.
//
// This file defines both the plain and the 64-bit names of open and ioctl
// itself; with 64-bit time or file offsets the C library's headers would
// rename the plain ones to the others, so build it with the plain names.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_platform_observer.hpp"

// Takes the place of the libudev functions and of open, ioctl, write and close in the process that
// preloads it, so that a virtual input device can be set up without a real uinput node. A lookup
// numbers the device; opening devnode then opens sink instead and enters the descriptor in nodes,
// and later calls on that descriptor are handled here, while others go to the real functions.
// Configured faults make chosen steps fail, and record() logs the outcomes. The lookup must come
// before the open, which takes its number from current_device.
struct udev;
struct udev_device;

namespace {

using open_fn = int (*)(const char*, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using write_fn = ssize_t (*)(int, const void*, size_t);
using close_fn = int (*)(int);

// The next definitions after this library's own, found by dlsym in init(). Code in here calls
// through these, since the plain names would lead back to the wrappers below.
struct real_calls {
    open_fn open = nullptr;
    open_fn open64 = nullptr;
    ioctl_fn ioctl = nullptr;
    ioctl_fn ioctl_time64 = nullptr;
    write_fn write = nullptr;
    close_fn close = nullptr;
};

// The points at which a fault can strike. A write counts as setup_write until UI_DEV_CREATE has
// succeeded and as event_write afterwards; none stands for an unknown name.
enum class step { none, nodevice, nodevnode, open, evbit_key, evbit_syn, keybit, setup_write, create, destroy, event_write };

struct fault {
    step what = step::none;
    long detail = 0; // key code for keybit, event number for event_write (0: all)
    int error = 0;
    int device = 0; // 0: every device
};

struct node_state {
    int device = 0; // 0: not a fake node
    bool created = false;
    long event_writes = 0;
};

// Entries beyond this number are not read from the settings.
constexpr int max_faults = 16;
constexpr int max_fds = 65536;

real_calls real;
bool initialised = false;
int log_fd = -1;
const char* devnode = "/dev/uinput";
const char* sink = "/dev/null";
fault faults[max_faults];
int fault_count = 0;
int device_count = 0;   // lookups so far
int current_device = 0; // the device of the latest lookup
// Indexed by file descriptor. Static storage starts zeroed, so no descriptor is a fake node until
// open_node() enters it.
node_state nodes[max_fds];
// record() formats into this buffer, so its arguments must not point into it.
char line[16384];
// Only the addresses of these two are used, as non-null opaque handles for the caller.
int dummy_context;
int dummy_device;

step parse_step(const char* name, size_t length)
{
    static const struct {
        const char* name;
        step what;
    } names[] = {
        {"nodevice", step::nodevice}, {"nodevnode", step::nodevnode}, {"open", step::open},
        {"evbit_key", step::evbit_key}, {"evbit_syn", step::evbit_syn}, {"keybit", step::keybit},
        {"setup_write", step::setup_write}, {"create", step::create}, {"destroy", step::destroy},
        {"event_write", step::event_write},
    };
    // The name is a slice of the settings string without a terminator, so its length has to match
    // as well as its bytes.
    for (const auto& n : names)
        if (std::strlen(n.name) == length && std::strncmp(n.name, name, length) == 0)
            return n.what;
    return step::none;
}

// "step[=detail]:errno[@device]", comma-separated.
void parse_faults(const char* spec)
{
    // For "event_write=3:5@2" the detail is 3, the error 5 and the device 2: the third event write
    // on the device of the second lookup fails with error number 5. Parts left out stay 0.
    const char* p = spec;
    while (*p && fault_count < max_faults) {
        size_t name_length = std::strcspn(p, "=:@,");
        fault f;
        f.what = parse_step(p, name_length);
        p += name_length;
        if (*p == '=')
            f.detail = std::strtol(p + 1, const_cast<char**>(&p), 10);
        if (*p == ':')
            f.error = static_cast<int>(std::strtol(p + 1, const_cast<char**>(&p), 10));
        if (*p == '@')
            f.device = static_cast<int>(std::strtol(p + 1, const_cast<char**>(&p), 10));
        if (f.what != step::none)
            faults[fault_count++] = f;
        else
            std::fprintf(stderr, "fake_platform: unknown fault in FAKE_PLATFORM_FAIL\n");
        // Skips whatever is left of this entry, so a malformed one does not spoil the next.
        p += std::strcspn(p, ",");
        if (*p == ',')
            ++p;
    }
}

void init()
{
    if (initialised)
        return;
    // Set before the work below, so that init() returns at once if it is entered again from there.
    initialised = true;
    real.open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    real.open64 = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open64"));
    real.ioctl = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    // Null where the C library has no such function; __ioctl_time64() then falls back to the plain
    // one.
    real.ioctl_time64 = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "__ioctl_time64"));
    real.write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    real.close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
    if (const char* v = std::getenv("FAKE_PLATFORM_DEVNODE"))
        devnode = v;
    if (const char* v = std::getenv("FAKE_PLATFORM_SINK"))
        sink = v;
    if (const char* v = std::getenv("FAKE_PLATFORM_FAIL"))
        parse_faults(v);
    // Needs real.open from above. If the open fails, log_fd stays negative and record() does
    // nothing.
    if (const char* v = std::getenv("FAKE_PLATFORM_LOG"))
        log_fd = real.open(v, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// The error number to fail this step with, or 0 to let it pass.
int injected(step what, int device, long detail = 0)
{
    // The first match decides. With "keybit=30:22,keybit:5" key 30 fails with 22 and the other
    // keys with 5; in the reverse order all of them get 5.
    for (int i = 0; i < fault_count; ++i) {
        const fault& f = faults[i];
        if (f.what == what && (f.device == 0 || f.device == device) && (f.detail == 0 || f.detail == detail))
            return f.error;
    }
    return 0;
}

// Looks at neither detail nor error number, so "nodevice@2" is enough for a step whose failure is
// a null pointer rather than an errno.
bool injected_anywhere(step what, int device)
{
    for (int i = 0; i < fault_count; ++i)
        if (faults[i].what == what && (faults[i].device == 0 || faults[i].device == device))
            return true;
    return false;
}

// One record per write, so that concurrent readers never see half a line.
void record(const char* format, ...)
{
    if (log_fd < 0)
        return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length it wanted, not what it stored. A longer record is cut to 16382
    // characters, which leaves index 16382 for the newline.
    if (n > static_cast<int>(sizeof line) - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    real.write(log_fd, line, static_cast<size_t>(n));
}

// A failure carries its error number as one more field: "open 1 1 7" is a success with descriptor
// 7, "open 1 1 -1 13" a failure with error 13.
void record_result(const char* head, int result, int error)
{
    if (result < 0)
        record("%s %d %d", head, result, error);
    else
        record("%s %d", head, result);
}

// Null means an ordinary descriptor, which the callers pass on to the real function.
node_state* node(int fd)
{
    if (fd < 0 || fd >= max_fds || nodes[fd].device == 0)
        return nullptr;
    return &nodes[fd];
}

int fail_with(int error)
{
    errno = error;
    return -1;
}

int open_node(int flags)
{
    int device = current_device;
    char head[64];
    std::snprintf(head, sizeof head, "open %d %x", device, static_cast<unsigned>(flags));
    if (int error = injected(step::open, device)) {
        record_result(head, -1, error);
        return fail_with(error);
    }
    // The caller's flags only reach the log; the sink is opened for writing whatever they say.
    int fd = real.open(sink, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        // Copied before the logging, whose own write may change errno.
        int error = errno;
        record_result(head, -1, error);
        return fail_with(error);
    }
    // Keeps the index inside nodes.
    if (fd < max_fds)
        nodes[fd] = node_state{device, false, 0};
    record_result(head, fd, 0);
    return fd;
}

int open_any(open_fn forward, const char* path, int flags, va_list args)
{
    init();
    // The path is compared as text, so another spelling of the same node goes to the real open.
    if (path && std::strcmp(path, devnode) == 0)
        return open_node(flags);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = static_cast<mode_t>(va_arg(args, int));
    return forward(path, flags, mode);
}

int ioctl_node(node_state& n, unsigned long request, unsigned long arg)
{
    // Requests not listed here keep 0: they succeed without any effect and are still logged.
    int error = 0;
    if (request == UI_SET_EVBIT && arg == EV_KEY)
        error = injected(step::evbit_key, n.device);
    else if (request == UI_SET_EVBIT && arg == EV_SYN)
        error = injected(step::evbit_syn, n.device);
    else if (request == UI_SET_KEYBIT)
        error = injected(step::keybit, n.device, static_cast<long>(arg));
    else if (request == UI_DEV_CREATE)
        error = injected(step::create, n.device);
    else if (request == UI_DEV_DESTROY)
        error = injected(step::destroy, n.device);
    char head[96];
    std::snprintf(head, sizeof head, "ioctl %d %lx %lu", n.device, request, arg);
    if (error) {
        record_result(head, -1, error);
        return fail_with(error);
    }
    // From now on write_node() treats writes as events and counts them.
    if (request == UI_DEV_CREATE)
        n.created = true;
    record_result(head, 0, 0);
    return 0;
}

int ioctl_any(ioctl_fn forward, int fd, unsigned long request, va_list args)
{
    init();
    // Always taken, since legacy requests such as FIONBIO do not encode
    // their argument; where none was passed, the value is meaningless.
    void* arg = va_arg(args, void*);
    if (node_state* n = node(fd)) {
        // UI_DEV_CREATE and UI_DEV_DESTROY take no argument: record 0.
        bool no_arg = request == UI_DEV_CREATE || request == UI_DEV_DESTROY;
        return ioctl_node(*n, request, no_arg ? 0 : reinterpret_cast<unsigned long>(arg));
    }
    return forward(fd, request, arg);
}

void append_hex(char*& out, const char* end, const void* buffer, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    // Stops while there is still room for the terminator, so a large buffer is logged shortened,
    // although the record's byte count stays the full one.
    for (size_t i = 0; i < count && out + 2 < end; ++i) {
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 15];
    }
    *out = '\0';
}

ssize_t write_node(int fd, node_state& n, const void* buffer, size_t count)
{
    int error = 0;
    if (!n.created) {
        error = injected(step::setup_write, n.device);
    } else {
        // Counted before the fault is looked up, so the first event is number 1, and failed writes
        // count too.
        ++n.event_writes;
        if (injected_anywhere(step::event_write, n.device))
            error = injected(step::event_write, n.device, n.event_writes);
    }
    ssize_t result = error ? fail_with(error) : real.write(fd, buffer, count);
    if (fake_platform_write_observer) {
        // The observer may change errno, yet the caller must see the one that belongs to this
        // write.
        int saved = errno;
        fake_platform_write_observer(n.device, buffer, count, result);
        errno = saved;
    }
    if (log_fd >= 0) {
        int saved = errno;
        static char head[8192];
        // snprintf returns the length of the prefix, so the hex digits continue right behind it.
        char* out = head + std::snprintf(head, sizeof head, "write %d %zu ", n.device, count);
        append_hex(out, head + sizeof head, buffer, count);
        record_result(head, static_cast<int>(result), saved);
        errno = saved;
    }
    return result;
}

} // namespace

extern "C" {

// While set, write_node() calls this after each write to a fake node, failed ones included, and
// before that write is logged.
fake_platform_write_observer_fn fake_platform_write_observer = nullptr;

udev* udev_new()
{
    init();
    record("udev_new");
    return reinterpret_cast<udev*>(&dummy_context);
}

udev* udev_unref(udev*)
{
    init();
    record("udev_unref");
    return nullptr;
}

udev_device* udev_device_new_from_subsystem_sysname(udev*, const char* subsystem, const char* sysname)
{
    init();
    // Failed lookups count too, so "@2" means the second lookup even if the first found nothing.
    // Numbers start at 1, since 0 marks a descriptor that is not a fake node.
    current_device = ++device_count;
    bool found = subsystem && sysname && std::strcmp(subsystem, "misc") == 0 &&
                 std::strcmp(sysname, "uinput") == 0 && !injected_anywhere(step::nodevice, current_device);
    record(found ? "lookup %d" : "lookup %d none", current_device);
    return found ? reinterpret_cast<udev_device*>(&dummy_device) : nullptr;
}

// The string belongs to this library or the environment, not to the device handle, so it outlives
// the unref.
const char* udev_device_get_devnode(udev_device*)
{
    init();
    bool missing = injected_anywhere(step::nodevnode, current_device);
    if (missing)
        record("devnode %d none", current_device);
    else
        record("devnode %d %s", current_device, devnode);
    return missing ? nullptr : devnode;
}

udev_device* udev_device_unref(udev_device*)
{
    init();
    record("udev_device_unref %d", current_device);
    return nullptr;
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    // Needed although open_any() does the same: real.open is read as an argument before open_any()
    // begins, and would still be null on the first call.
    init();
    int result = open_any(real.open, path, flags, args);
    va_end(args);
    return result;
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    init();
    int result = open_any(real.open64 ? real.open64 : real.open, path, flags, args);
    va_end(args);
    return result;
}

// glibc's fortified headers call this name for an open without a mode; it joins the common path
// through open().
int __open_2(const char* path, int flags)
{
    return open(path, flags);
}

int __open64_2(const char* path, int flags)
{
    return open64(path, flags);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    // Must come first, for the function pointer is read in the call below.
    init();
    int result = ioctl_any(real.ioctl, fd, request, args);
    va_end(args);
    return result;
}

// The name that a 64-bit time_t build on 32-bit targets calls.
int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    init();
    // The fallback keeps this name usable where dlsym found no such function.
    int result = ioctl_any(real.ioctl_time64 ? real.ioctl_time64 : real.ioctl, fd, request, args);
    va_end(args);
    return result;
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    init();
    // Looked up by descriptor on each call, so writes to files, sockets and pipes pass through
    // unchanged and unlogged.
    if (node_state* n = node(fd))
        return write_node(fd, *n, buffer, count);
    return real.write(fd, buffer, count);
}

int close(int fd)
{
    init();
    // The entry is cleared before the real close, since the system may give the same number to the
    // next file opened, which must not pass for a fake node.
    if (node_state* n = node(fd)) {
        record("close %d", n->device);
        *n = node_state{};
    }
    return real.close(fd);
}

} // extern "C"
