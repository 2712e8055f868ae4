// SPDX-License-Identifier: MIT
#include "lumotrace/key_message.hpp"

namespace lumotrace {

std::string to_json(const key_message& message)
{
    std::string json = "{\"keycodes\":[";
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (i > 0)
            json += ',';
        json += std::to_string(message[i]);
    }
    json += "]}";
    return json;
}

std::size_t event_count(const key_message& message)
{
    return 2 * message.size() + 2;
}

} // namespace lumotrace
