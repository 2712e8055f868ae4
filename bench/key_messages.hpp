// SPDX-License-Identifier: MIT
// The key messages that the benchmark sends.
#pragma once

#include <lumotrace/protocol.hpp>

#include <cstddef>
#include <string>

namespace bench {

// The most bytes of one datagram that the server takes.
constexpr std::size_t datagram_limit = lumotrace::protocol::max_datagram_size;

// {"keycodes":[...]} with n two-digit codes, all of them enabled keys.
std::string key_message(std::size_t codes);

// The most two-digit codes whose message fits into one datagram.
std::size_t largest_code_count();

} // namespace bench
