// SPDX-License-Identifier: MIT
// What to do when the server's socket cannot be reached: a line that
// follows the system's own message.
#pragma once

#include <string>
#include <system_error>

namespace lumotrace::command {

// For a denied socket, the group to join, read from the socket file (or
// from its directory, when that is what denies); for the service's socket
// missing or not listening, whether the service is installed and how to
// start it. Empty when there is nothing useful to add.
std::string connect_hint(const std::string& socket_path, std::error_code error);

} // namespace lumotrace::command
