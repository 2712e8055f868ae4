// SPDX-License-Identifier: MIT
#include "key_messages.hpp"

namespace bench {

namespace {

// Codes 16..50: the letter rows, two digits each, so that the bytes of a
// message grow by exactly three per code.
constexpr int first_code = 16;
constexpr int code_span = 35;

constexpr char head[] = "{\"keycodes\":[";
constexpr char tail[] = "]}";

} // namespace

std::string key_message(std::size_t codes)
{
    std::string text = head;
    text.reserve(sizeof head + 3 * codes + sizeof tail);
    for (std::size_t i = 0; i < codes; ++i) {
        if (i > 0)
            text += ',';
        text += std::to_string(first_code + static_cast<int>(i % code_span));
    }
    text += tail;
    return text;
}

std::size_t largest_code_count()
{
    // head + 2 digits per code + commas between them + tail.
    std::size_t fixed = (sizeof head - 1) + (sizeof tail - 1) - 1;
    return (datagram_limit - fixed) / 3;
}

} // namespace bench
