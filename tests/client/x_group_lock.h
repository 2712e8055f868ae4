/* SPDX-License-Identifier: MIT */
/* Locks an X server's core keyboard to a group, as a desktop's layout
   switcher does: in C, since xcb's XKB header names a member "explicit",
   which C++ reserves. */
#ifndef LUMOTRACE_TEST_X_GROUP_LOCK_H
#define LUMOTRACE_TEST_X_GROUP_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Zero if the server locked the group (counted from 0). */
int lock_core_keyboard_group(const char* display, unsigned group);

#ifdef __cplusplus
}
#endif

#endif
