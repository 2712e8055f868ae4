// SPDX-License-Identifier: MIT
#include "x11_keyboard.hpp"

#include "lumotrace/keymap.hpp"
#include "x11_xkb_events.h"

#include <xcb/xinput.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace lumotrace {

namespace {

// Follows one newly added keyboard on the local X server and reads the keymap the server gives it.
// open() subscribes to the hierarchy events, so it must run before the keyboard is created, or the
// addition goes unseen. From then on events are handled only inside next_event(), which
// wait_until_live() and current_keymap() drive. handle_hierarchy() turns an added and enabled
// device of the wanted name into device_, and follow_keymap() starts the notifications that move
// last_change_. While device_ is empty, current_keymap() falls back to the core keyboard.
template <typename T>
struct free_deleter {
    void operator()(T* p) const { std::free(p); }
};
// xcb hands out replies, errors and events as malloc'ed memory that the caller owns, so they must
// end in free, not delete.
template <typename T>
using reply = std::unique_ptr<T, free_deleter<T>>;

std::string display_name()
{
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

// ":0", "unix:0", a socket's path: an X server of this machine, which the
// server's keyboard reaches. "localhost:10" (ssh -X) or "host:0" is another
// machine's desktop, which never sees it.
bool local_display(const std::string& name)
{
    // With position 0, rfind can match only at the very start, so each of these is a prefix test.
    return name.rfind(':', 0) == 0 || name.rfind("unix:", 0) == 0 || name.rfind('/', 0) == 0;
}

// Sends the request and waits for the server to have done it.
void check(xcb_connection_t* c, xcb_void_cookie_t cookie, const char* what)
{
    // Null means success. The cookie must come from a checked request, since other requests report
    // their errors elsewhere.
    if (reply<xcb_generic_error_t> error{xcb_request_check(c, cookie)})
        throw keymap_error(std::string("the X server refused ") + what + " (error " +
                           std::to_string(error->error_code) + ")");
}

} // namespace

std::unique_ptr<x11_keyboard_watch> x11_keyboard_watch::open(std::string device_name)
{
    const std::string display = display_name();
    if (!local_display(display))
        return nullptr;
    // xcb_connect returns an object even when it fails; the handle owns it at once, so the early
    // return below releases it too.
    xcb_connection_handle connection(xcb_connect(display.c_str(), nullptr));
    if (xcb_connection_has_error(connection.get()))
        return nullptr;
    // A server without XInput 2 or XKB cannot say when or with which keymap:
    // as if there were none.
    try {
        return std::unique_ptr<x11_keyboard_watch>(
            new x11_keyboard_watch(std::move(connection), display, std::move(device_name)));
    } catch (const keymap_error&) {
        return nullptr;
    }
}

x11_keyboard_watch::x11_keyboard_watch(xcb_connection_handle connection, std::string display,
                                       std::string device_name)
    : connection_(std::move(connection)), display_(std::move(display)), device_name_(std::move(device_name))
{
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c, &xcb_input_id);
    if (!xinput || !xinput->present)
        throw keymap_error("the X server " + display_ + " has no XInput extension");
    xinput_opcode_ = xinput->major_opcode;
    // A client has to announce its XInput 2 version before it uses the rest of that protocol. A
    // missing reply counts as no support.
    reply<xcb_input_xi_query_version_reply_t> version{
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr)};
    if (!version || version->major_version < 2)
        throw keymap_error("the X server " + display_ + " has no XInput 2");

    std::uint16_t major = 0, minor = 0;
    std::uint8_t error_base = 0;
    // Also fills xkb_event_base_, the single event type by which next_event() recognises XKB
    // events.
    if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &major, &minor, &xkb_event_base_,
                                     &error_base))
        throw keymap_error("the X server " + display_ + " has no XKB extension");
    core_keyboard_ = xkb_x11_get_core_keyboard_device_id(c);

    // On the root window, which every device's hierarchy changes go to.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The request reads the mask words directly behind the header, so both lie in one struct; the
    // 1 in the header counts the 32-bit words that follow.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    check(c, xcb_input_xi_select_events_checked(c, screen->root, 1, &mask.head), "the hierarchy events");
}

bool x11_keyboard_watch::wait_until_live(clock::time_point deadline, std::chrono::milliseconds settle)
{
    // next_event() also returns true for unrelated events, so device_ is tested again after each
    // one.
    while (!device_)
        if (!next_event(deadline))
            return false;
    // A desktop may give the keyboard its own keymap a moment after it is
    // enabled: wait until the keymap has stood still for the settle.
    for (;;) {
        // Recomputed each round, because an event may have moved last_change_. With a settle of
        // 200 ms and changes at 1000 and 1100 ms, quiet moves from 1200 to 1300; a deadline at
        // 1250 then ends the wait with false.
        const clock::time_point quiet = last_change_ + settle;
        if (clock::now() >= quiet)
            return true;
        if (!next_event(std::min(quiet, deadline)))
            return clock::now() >= quiet;
    }
}

bool x11_keyboard_watch::next_event(clock::time_point deadline)
{
    xcb_connection_t* c = connection_.get();
    for (;;) {
        // The queue comes before the poll: xcb may have read events from the socket while waiting
        // for some reply, and poll would not report those. It also means that a deadline of now
        // still handles what has already arrived.
        if (reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
            // The top bit only marks events sent by another client, so it is masked off.
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_GE_GENERIC) {
                const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
                if (generic->extension == xinput_opcode_ && generic->event_type == XCB_INPUT_HIERARCHY)
                    handle_hierarchy(event.get());
            } else if (type == xkb_event_base_ && device_ && lumotrace_xkb_event_device(event.get()) == *device_) {
                last_change_ = clock::now();
            }
            return true;
        }
        if (xcb_connection_has_error(c))
            // A failure at run time, not a wrong keymap: status 1, not 2.
            throw std::runtime_error("the connection to the X server " + display_ + " broke");
        // Rounded up, so that a remaining 0.4 ms becomes a wait of 1 ms instead of an early false.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return false;
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        // The result is not needed: after data, a timeout or a signal the loop looks at the queue
        // and the clock again.
        poll(&fd, 1, static_cast<int>(left));
    }
}

void x11_keyboard_watch::handle_hierarchy(const xcb_generic_event_t* event)
{
    const auto* hierarchy = reinterpret_cast<const xcb_input_hierarchy_event_t*>(event);
    const xcb_input_hierarchy_info_t* infos =
        xcb_input_hierarchy_infos(const_cast<xcb_input_hierarchy_event_t*>(hierarchy));
    const int count = xcb_input_hierarchy_infos_length(hierarchy);
    for (int i = 0; i < count && !device_; ++i) {
        const xcb_input_hierarchy_info_t& info = infos[i];
        const bool keyboard = info.type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD ||
                              info.type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD ||
                              info.type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE;
        if (!keyboard)
            continue;
        const bool added =
            info.flags & (XCB_INPUT_HIERARCHY_MASK_SLAVE_ADDED | XCB_INPUT_HIERARCHY_MASK_MASTER_ADDED);
        // Only a device added since the watch began: an older one of the
        // same name is another connection's.
        if (added && device_name(info.deviceid) == device_name_)
            added_ = info.deviceid;
        // Adding and enabling may come in separate events, so the id is remembered in added_ until
        // an entry shows it enabled.
        if (added_ && *added_ == info.deviceid && info.enabled) {
            // A slave's attachment is its master keyboard. A master's attachment is its paired
            // pointer, and a floating slave has none, so these two use their own id.
            attached_to_ = info.type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD ? info.attachment : info.deviceid;
            // Comes before device_ is set: if the server refuses, the exception leaves device_
            // empty.
            follow_keymap(info.deviceid);
            device_ = info.deviceid;
        }
    }
}

std::string x11_keyboard_watch::device_name(std::int32_t id) const
{
    xcb_connection_t* c = connection_.get();
    reply<xcb_input_xi_query_device_reply_t> devices{
        xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, static_cast<std::uint16_t>(id)), nullptr)};
    if (!devices)
        return ""; // gone already
    // The name in the reply has no terminator, so it is copied by its length.
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem; xcb_input_xi_device_info_next(&it))
        if (it.data->deviceid == id)
            return std::string(xcb_input_xi_device_info_name(it.data),
                               static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
    return "";
}

void x11_keyboard_watch::follow_keymap(std::int32_t id)
{
    check(connection_.get(), lumotrace_select_keymap_events(connection_.get(), static_cast<std::uint16_t>(id)),
          "the keymap notifications");
    // Counts as a change, so the settle runs from here even if no notification ever arrives.
    last_change_ = clock::now();
}

// Draining the queue first lets handle_hierarchy() set device_ even without an earlier
// wait_until_live(), and it can throw if the connection broke.
keymap x11_keyboard_watch::current_keymap()
{
    // What has come since the last wait (none, after a fixed one).
    while (next_event(clock::now())) {
    }
    const std::int32_t id = device_ ? *device_ : core_keyboard_;
    keymap_origin origin(device_ ? "the X server's keyboard " + std::to_string(id) : "the X server's core keyboard");
    origin.x11_display = display_;
    return keymap::from_x11_device(connection_.get(), id, origin, device_ ? attached_to_ : core_keyboard_);
}

} // namespace lumotrace
