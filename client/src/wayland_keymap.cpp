// SPDX-License-Identifier: MIT
#include "wayland_keymap.hpp"

#include "lumotrace/keymap.hpp"

#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace lumotrace {

namespace {

// Asks the Wayland compositor for the keymap of a seat's keyboard over a short connection of its
// own. The registry announces the seat, the seat its capabilities, and the keyboard its keymap;
// callbacks store each of these in one shared state object. Each step needs a roundtrip, because
// the events it waits for follow a request made in the step before. The deleters release the
// protocol objects and the connection on each way out.
struct display_deleter {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
};
struct registry_deleter {
    void operator()(wl_registry* r) const { wl_registry_destroy(r); }
};
struct seat_deleter {
    void operator()(wl_seat* s) const { wl_seat_destroy(s); }
};
struct keyboard_deleter {
    void operator()(wl_keyboard* k) const { wl_keyboard_destroy(k); }
};

// Owns the descriptor and closes it once; copying is deleted because two owners would both close
// it.
class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor() { close(fd_); }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Version 4 has every event a keyboard sends that this reads around.
constexpr std::uint32_t seat_version = 4;

// The callbacks get a plain pointer to this, so it must stay in place while events are dispatched.
struct seat_listening {
    std::unique_ptr<wl_seat, seat_deleter> seat;
    std::uint32_t capabilities = 0;
    std::optional<std::string> keymap;
    std::string error;
};

// Takes over the descriptor, which is closed on each return. A failure fills error and returns an
// empty string, so the caller must test error and not the text.
std::string read_keymap(std::uint32_t format, int fd, std::uint32_t size, std::string& error)
{
    file_descriptor owned(fd);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
        error = "the Wayland seat's keymap is not in XKB's format";
        return "";
    }
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, owned.get(), 0);
    if (data == MAP_FAILED) {
        error = std::string("cannot read the Wayland seat's keymap: ") + std::strerror(errno);
        return "";
    }
    const char* text = static_cast<const char*>(data);
    // Copies up to the first zero byte, or all of size if there is none: for "abcd" and its zero,
    // size is 5 and the copy has 4 characters. The copy must be made before munmap.
    std::string keymap(text, std::find(text, text + size, '\0'));
    munmap(data, size);
    return keymap;
}

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size)
{
    auto& s = *static_cast<seat_listening*>(data);
    std::string text = read_keymap(format, fd, size, s.error);
    if (s.error.empty())
        s.keymap = std::move(text);
}
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
// The entries follow the order of the protocol's events. Those of no interest still need a
// function, as libwayland aborts on an event whose handler is null.
const wl_keyboard_listener keyboard_listener{on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

void on_capabilities(void* data, wl_seat*, std::uint32_t capabilities)
{
    static_cast<seat_listening*>(data)->capabilities = capabilities;
}
void on_name(void*, wl_seat*, const char*) {}
const wl_seat_listener seat_listener{on_capabilities, on_name};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version)
{
    auto& s = *static_cast<seat_listening*>(data);
    // Only the first seat announced is used; later ones are ignored.
    if (s.seat || std::strcmp(interface, wl_seat_interface.name) != 0)
        return;
    // Binding a version above the advertised one is a protocol error, and one above seat_version
    // could bring events that the listeners have no handler for.
    s.seat.reset(static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, seat_version))));
    // Added right after binding, before the seat's first events can be dispatched; otherwise its
    // capabilities would be missed.
    wl_seat_add_listener(s.seat.get(), &seat_listener, &s);
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registry_listener{on_global, on_global_remove};

} // namespace

std::optional<std::string> wayland_seat_keymap()
{
    // Declared first so that it is destroyed last: the seat, registry and keyboard must be
    // released before the connection is closed. No connection means no Wayland keymap and is not
    // an error.
    std::unique_ptr<wl_display, display_deleter> display(wl_display_connect(nullptr));
    if (!display)
        return std::nullopt;
    seat_listening s;
    std::unique_ptr<wl_registry, registry_deleter> registry(wl_display_get_registry(display.get()));
    wl_registry_add_listener(registry.get(), &registry_listener, &s);
    // The globals, then the seat's capabilities.
    if (wl_display_roundtrip(display.get()) < 0 || !s.seat || wl_display_roundtrip(display.get()) < 0 ||
        !(s.capabilities & WL_SEAT_CAPABILITY_KEYBOARD))
        return std::nullopt;
    // Requested only after the capability check, since asking a seat that has had no keyboard is a
    // protocol error.
    std::unique_ptr<wl_keyboard, keyboard_deleter> keyboard(wl_seat_get_keyboard(s.seat.get()));
    wl_keyboard_add_listener(keyboard.get(), &keyboard_listener, &s);
    if (wl_display_roundtrip(display.get()) < 0)
        return std::nullopt;
    // A keymap that arrived but could not be read throws, while a missing one is returned as an
    // empty optional.
    if (!s.error.empty())
        throw keymap_error(s.error);
    return s.keymap;
}

} // namespace lumotrace
