// SPDX-License-Identifier: MIT
// One key message: the codes of one datagram to the server, pressed in this
// order, then released in this order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumotrace {

using key_message = std::vector<unsigned short>;

// The datagram as the server reads it: {"keycodes":[42,30]}, no spaces.
std::string to_json(const key_message& message);

// The input events the server writes for it: a press and a release per
// code and two synchronisations.
std::size_t event_count(const key_message& message);

} // namespace lumotrace
