// SPDX-License-Identifier: MIT
// A program outside the project that types through the installed library.
#include <lumotrace/connection.hpp>
#include <lumotrace/keymap.hpp>

#include <iostream>

int main()
{
    const lumotrace::keymap map(lumotrace::keymap_names{"de", "", ""});
    for (const lumotrace::key_message& message : map.map_text("Hi@"))
        std::cout << lumotrace::to_json(message) << '\n';
    std::cout << lumotrace::to_json(map.map_chord("ctrl+z")) << '\n';
}
