// SPDX-License-Identifier: MIT
// What a desktop makes of key messages: the server's order of events (all
// presses, then all releases) decoded by a fresh libxkbcommon state and
// Compose state, as a desktop decodes its keyboard. Independent of the
// library's own tables, so that the two check each other.
#pragma once

#include "lumotrace/key_message.hpp"
#include "lumotrace/keymap.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>
#include <vector>

namespace lumotrace::testing {

// The UTF-8 bytes of one code point, written here rather than taken from
// the library, so that the checks do not lean on what they check.
std::string utf8(char32_t code_point);

class xkb_desktop {
public:
    // compose_locale: the Compose table to use; empty for none.
    xkb_desktop(const keymap_names& names, const std::string& compose_locale);

    // The text the messages make, from a fresh state; "\r" for Return.
    // Any lock or latch left behind, or a sequence left unfinished, is
    // marked in the text with "<state left behind>".
    std::string type(const key_messages& messages) const;

    xkb_keymap* keymap() const { return keymap_.get(); }
    xkb_compose_table* compose_table() const { return compose_.get(); }

private:
    template <typename T, void (*unref)(T*)>
    struct unref_with {
        void operator()(T* p) const { unref(p); }
    };
    std::unique_ptr<xkb_context, unref_with<xkb_context, xkb_context_unref>> context_;
    std::unique_ptr<xkb_keymap, unref_with<xkb_keymap, xkb_keymap_unref>> keymap_;
    std::unique_ptr<xkb_compose_table, unref_with<xkb_compose_table, xkb_compose_table_unref>> compose_;
};

} // namespace lumotrace::testing
