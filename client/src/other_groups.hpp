// SPDX-License-Identifier: MIT
// The characters of a keymap with several groups (layouts) that only the
// groups other than the active one make: untypable, since the client does
// not switch the desktop's group, with a reason that names the group.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <map>
#include <string>

namespace lumotrace {

// For each such character: "only in group 2 (German) of the keymap; the
// active group is 1 (English (US))". Empty for a keymap of one group.
std::map<char32_t, std::string> characters_of_other_groups(xkb_keymap* keymap, xkb_layout_index_t active);

} // namespace lumotrace
