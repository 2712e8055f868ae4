// SPDX-License-Identifier: MIT
// One key message: the codes of one datagram to the server, pressed in this
// order, then released in this order; and key messages in a row.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace lumotrace {

using key_message = std::vector<unsigned short>;

// The datagram as the server reads it: {"keycodes":[42,30]}, no spaces.
std::string to_json(const key_message& message);

// The input events the server writes for it: a press and a release per
// code and two synchronisations.
std::size_t event_count(const key_message& message);

// Key messages in a row, held flat: each message's codes, then a 0 (no
// key has code 0). A few bytes per character of a long text, where a
// vector per message costs tens.
class key_messages {
public:
    key_messages() = default;
    key_messages(std::initializer_list<key_message> messages);
    key_messages(const std::vector<key_message>& messages);

    // Throws std::invalid_argument for a message that holds code 0.
    void push_back(const key_message& message);
    void append(const key_messages& more);
    // Room for this many codes in all, ends included.
    void reserve(std::size_t codes) { codes_.reserve(codes); }

    std::size_t size() const { return count_; }
    // The events the server writes for all of them: two per code and two
    // synchronisations per message, as event_count of each.
    std::size_t event_count() const { return 2 * (codes_.size() - count_) + 2 * count_; }
    bool empty() const { return count_ == 0; }
    bool operator==(const key_messages& other) const { return codes_ == other.codes_; }
    bool operator!=(const key_messages& other) const { return codes_ != other.codes_; }

    // The messages one by one, each as a key_message of its own.
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = key_message;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = key_message;

        key_message operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int);
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }
        bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

    private:
        friend class key_messages;
        explicit const_iterator(const unsigned short* at) : at_(at) {}
        const unsigned short* at_;
    };
    const_iterator begin() const { return const_iterator(codes_.data()); }
    const_iterator end() const { return const_iterator(codes_.data() + codes_.size()); }

private:
    std::vector<unsigned short> codes_;
    std::size_t count_ = 0;
};

} // namespace lumotrace
