// SPDX-License-Identifier: MIT
// Key messages read with Property Tree's JSON reader, as the stream form of
// read_json and get_value<unsigned short>() read them, at less cost.
#include "key_message.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// The JSON reader recurses once per nested array or object, on the
// session's 64 KiB coroutine stack; deeper messages are refused unread.
constexpr int max_nesting = 32;

// Brackets inside strings do not count; escapes are skipped whole.
void check_nesting(const std::string& text)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_nesting)
                throw boost::property_tree::json_parser_error("nesting too deep", "", 0);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// Property Tree's JSON reader, run straight over the message's bytes: the
// stream form read_json(std::istream&) runs the same parser with the same
// callbacks, but pulls every character through a stream buffer iterator,
// which costs as much again as the parse.
boost::property_tree::ptree read_json_bytes(const std::string& text)
{
    namespace json = boost::property_tree::json_parser::detail;
    json::standard_callbacks<boost::property_tree::ptree> callbacks;
    json::encoding<char> encoding;
    json::read_json_internal(text.data(), text.data() + text.size(), encoding, callbacks, std::string());
    boost::property_tree::ptree tree;
    tree.swap(callbacks.output());
    return tree;
}

// The stream-based get_value<unsigned short>() builds a string stream per
// code, which costs as much as the code's write. Up to five decimal digits
// and nothing else, of at most 65535, is what it reads as exactly that
// number (leading zeros included); everything else, signs, white space and
// failures among it, still goes through get_value itself.
unsigned short key_code(const boost::property_tree::ptree& element)
{
    const std::string& text = element.data();
    if (!text.empty() && text.size() <= 5) {
        unsigned value = 0;
        std::size_t i = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (i == text.size() && value <= 65535)
            return static_cast<unsigned short>(value);
    }
    return element.get_value<unsigned short>();
}

} // namespace

std::vector<unsigned short> read_key_codes(const std::string& text)
{
    check_nesting(text);

    boost::property_tree::ptree tree = read_json_bytes(text);

    const boost::property_tree::ptree& listed = tree.get_child("keycodes");
    std::vector<unsigned short> codes;
    codes.reserve(listed.size());
    for (const auto& child : listed)
        codes.push_back(key_code(child.second));
    return codes;
}
