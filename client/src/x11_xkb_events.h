/* SPDX-License-Identifier: MIT */
/* The XKB notifications of one X device: in C, since xcb's XKB header names
   a member "explicit", which C++ reserves. */
#ifndef LUMOTRACE_X11_XKB_EVENTS_H
#define LUMOTRACE_X11_XKB_EVENTS_H

#include <xcb/xcb.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Asks for the device's new-keyboard and map notifications: every change of
   its keymap. The checked request's cookie. */
xcb_void_cookie_t lumotrace_select_keymap_events(xcb_connection_t* connection, uint16_t device);

/* The device an XKB event is about. */
uint16_t lumotrace_xkb_event_device(const xcb_generic_event_t* event);

#ifdef __cplusplus
}
#endif

#endif
