// SPDX-License-Identifier: MIT
// The names the XKB rules know (libxkbregistry's reading of evdev.xml and
// its extras): to refuse a misspelt variant or option before it silently
// compiles to nothing, and to list them for shell completion.
#pragma once

#include "command_line.hpp"

#include <memory>
#include <string>
#include <vector>

struct rxkb_context;

namespace lumotrace::command {

class xkb_registry {
public:
    // Reads the evdev rules' registry. Throws std::runtime_error when there
    // is none.
    xkb_registry();
    ~xkb_registry();
    xkb_registry(const xkb_registry&) = delete;
    xkb_registry& operator=(const xkb_registry&) = delete;

    // Sorted, each once.
    std::vector<std::string> layouts() const;
    std::vector<std::string> variants(const std::string& layout) const;
    std::vector<std::string> options() const;

    // Throws usage_error naming the variant or option the rules do not know
    // ("unknown XKB variant 'nodead' of layout de (from --variant)").
    void check(const keymap_choice& choice) const;

private:
    std::unique_ptr<rxkb_context, void (*)(rxkb_context*)> context;
};

} // namespace lumotrace::command
