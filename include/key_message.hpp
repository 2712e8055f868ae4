// SPDX-License-Identifier: MIT
// The reading of one key message: the JSON text of a datagram, turned into
// the key codes that it lists.
#pragma once

#include <string>
#include <vector>

// The codes listed under "keycodes", in order, every one converted before
// any is returned. A malformed message throws Property Tree's
// json_parser_error, ptree_bad_path or ptree_bad_data.
std::vector<unsigned short> read_key_codes(const std::string& text);
