/* SPDX-License-Identifier: MIT */
#include "x_group_lock.h"

#include <xcb/xcb.h>
#include <xcb/xkb.h>

#include <stdlib.h>

/* Connects, negotiates XKB, which the server demands before other XKB requests, then sends a
   checked lock request and waits for its outcome. A step that fails skips the rest and makes the
   result nonzero. */
int lock_core_keyboard_group(const char* display, unsigned group)
{
    xcb_connection_t* c = xcb_connect(display, NULL);
    int failed = xcb_connection_has_error(c);
    if (!failed) {
        xcb_xkb_use_extension_reply_t* use =
            xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), NULL);
        failed = !use || !use->supported;
        free(use);
    }
    if (!failed) {
        /* The zero masks leave modifier locks and latches alone. */
        xcb_generic_error_t* error = xcb_request_check(
            c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, (int32_t)group, 0, 0, 0));
        failed = error != NULL;
        free(error);
    }
    /* Needed after a failed connect too: xcb_connect returns an object even then. */
    xcb_disconnect(c);
    return failed;
}
