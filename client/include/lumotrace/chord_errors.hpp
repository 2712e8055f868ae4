// SPDX-License-Identifier: MIT
// What keymap::map_chord throws for a chord it cannot press.
#pragma once

#include <stdexcept>

namespace lumotrace {

// A chord with a name that is no modifier, keysym, key name or code, or
// that is not names joined by '+': a usage error.
class unknown_key_name : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A chord with a key that exists but that the server's keyboard cannot
// press (Super, for one), or a keysym no usable key makes.
class untypable_key : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace lumotrace
