// SPDX-License-Identifier: MIT
#include "lumotrace/key_message.hpp"

#include <algorithm>
#include <stdexcept>

namespace lumotrace {

namespace {

constexpr unsigned short message_end = 0;

} // namespace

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

key_messages::key_messages(std::initializer_list<key_message> messages)
{
    for (const key_message& m : messages)
        push_back(m);
}

key_messages::key_messages(const std::vector<key_message>& messages)
{
    for (const key_message& m : messages)
        push_back(m);
}

void key_messages::push_back(const key_message& message)
{
    if (std::find(message.begin(), message.end(), message_end) != message.end())
        throw std::invalid_argument("a key message with code 0");
    codes_.insert(codes_.end(), message.begin(), message.end());
    codes_.push_back(message_end);
    ++count_;
}

void key_messages::append(const key_messages& more)
{
    codes_.insert(codes_.end(), more.codes_.begin(), more.codes_.end());
    count_ += more.count_;
}

key_message key_messages::const_iterator::operator*() const
{
    const unsigned short* end = at_;
    while (*end != message_end)
        ++end;
    return key_message(at_, end);
}

key_messages::const_iterator& key_messages::const_iterator::operator++()
{
    while (*at_ != message_end)
        ++at_;
    ++at_;
    return *this;
}

key_messages::const_iterator key_messages::const_iterator::operator++(int)
{
    const_iterator before = *this;
    ++*this;
    return before;
}

} // namespace lumotrace
