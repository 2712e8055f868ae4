// SPDX-License-Identifier: MIT
// A program outside the project that types through the installed library.
#include <lumotrace/connection.hpp>
#include <lumotrace/keymap.hpp>
#include <lumotrace/protocol.hpp>

#include <iostream>

int main()
{
    const lumotrace::keymap map(lumotrace::keymap_names{"de", "", ""});
    for (const lumotrace::key_message& message : map.map_text("Hi@"))
        std::cout << lumotrace::to_json(message) << '\n';
    std::cout << lumotrace::to_json(map.map_chord("ctrl+z")) << '\n';
    // The shared facts come with the library's headers.
    std::cout << lumotrace::protocol::service_socket_path << '\n';
}
