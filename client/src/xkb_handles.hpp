// SPDX-License-Identifier: MIT
// libxkbcommon's objects held by value: each released by its own unref.
#pragma once

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <new>

namespace lumotrace {

template <typename T, void (*unref)(T*)>
struct xkb_unref {
    void operator()(T* p) const { unref(p); }
};

using context_handle = std::unique_ptr<xkb_context, xkb_unref<xkb_context, xkb_context_unref>>;
using keymap_handle = std::unique_ptr<xkb_keymap, xkb_unref<xkb_keymap, xkb_keymap_unref>>;
using state_handle = std::unique_ptr<xkb_state, xkb_unref<xkb_state, xkb_state_unref>>;
using compose_table_handle =
    std::unique_ptr<xkb_compose_table, xkb_unref<xkb_compose_table, xkb_compose_table_unref>>;
using compose_state_handle =
    std::unique_ptr<xkb_compose_state, xkb_unref<xkb_compose_state, xkb_compose_state_unref>>;

// Fresh states, in the given group (layout) of the keymap; libxkbcommon
// returns null only when out of memory.
inline state_handle new_state(xkb_keymap* keymap, xkb_layout_index_t group = 0)
{
    state_handle state(xkb_state_new(keymap));
    if (!state)
        throw std::bad_alloc();
    if (group != 0)
        xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group);
    return state;
}

inline compose_state_handle new_compose_state(xkb_compose_table* table)
{
    compose_state_handle state(xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS));
    if (!state)
        throw std::bad_alloc();
    return state;
}

} // namespace lumotrace
