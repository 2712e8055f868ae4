/* SPDX-License-Identifier: MIT */
#include "x11_xkb_events.h"

#include <xcb/xkb.h>

/* Selects the XKB notifications that tell of a changed keymap on one device, and reads the device
   id back out of such an event. The caller must check the returned cookie to learn of a refusal. */
xcb_void_cookie_t lumotrace_select_keymap_events(xcb_connection_t* connection, uint16_t device)
{
    const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const uint16_t new_keyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    const uint16_t map_parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                               XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                               XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                               XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_details_t details = {0};
    /* The affect field names the bits to change and the details field gives their new values; the
       same value in both switches exactly these on. */
    details.affectNewKeyboard = new_keyboard;
    details.newKeyboardDetails = new_keyboard;
    return xcb_xkb_select_events_aux_checked(connection, device, events, 0, 0, map_parts, map_parts, &details);
}

uint16_t lumotrace_xkb_event_device(const xcb_generic_event_t* event)
{
    /* Every XKB event has its device at the same place. */
    return ((const xcb_xkb_map_notify_event_t*)event)->deviceID;
}
