// SPDX-License-Identifier: MIT
#include "other_groups.hpp"

#include "usable_keys.hpp"

namespace lumotrace {

namespace {

// "2 (German)": counted from 1, as desktops show groups.
std::string group_label(xkb_keymap* keymap, xkb_layout_index_t group)
{
    const char* name = xkb_keymap_layout_get_name(keymap, group);
    std::string label = std::to_string(group + 1);
    // A group may have no name; its label is then the number alone.
    if (name && *name)
        label += std::string(" (") + name + ")";
    return label;
}

} // namespace

// Goes through each level of each usable key in the groups other than the active one. Characters
// that the active group makes too are not filtered out, so a digit shared by both groups also gets
// an entry.
std::map<char32_t, std::string> characters_of_other_groups(xkb_keymap* keymap, xkb_layout_index_t active)
{
    std::map<char32_t, std::string> reasons;
    const xkb_layout_index_t groups = xkb_keymap_num_layouts(keymap);
    for (xkb_layout_index_t group = 0; group < groups; ++group) {
        if (group == active)
            continue;
        const std::string reason = "only in group " + group_label(keymap, group) +
                                   " of the keymap; the active group is " + group_label(keymap, active);
        for (unsigned code = 1; code <= last_usable_key; ++code) {
            if (!usable_key(code))
                continue;
            const xkb_keycode_t key = xkb_key(code);
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, group);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                if (xkb_keymap_key_get_syms_by_level(keymap, key, group, level, &syms) != 1)
                    continue;
                // Keysyms without a character, such as Shift, convert to 0 and are skipped.
                // try_emplace keeps the first reason, so a character found in groups 2 and 3 is
                // reported for group 2.
                if (const char32_t c = xkb_keysym_to_utf32(syms[0]))
                    reasons.try_emplace(c, reason);
            }
        }
    }
    return reasons;
}

} // namespace lumotrace
