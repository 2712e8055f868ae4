// SPDX-License-Identifier: MIT
// What lumotrace-type prints for --help and --version.
#pragma once

#include <string>

namespace lumotrace::command {

std::string help_text();
std::string version_text();

} // namespace lumotrace::command
