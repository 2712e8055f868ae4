// SPDX-License-Identifier: MIT
#include "normal_form.hpp"

#include "utf8.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace lumotrace {

namespace {

// Cuts UTF-8 text into stretches that can be composed independently, and composes each to NFC. The
// reader holds a view of what is left: a call to next takes one character, adds those that may
// combine with it, and runs utf8proc only where the result could differ from the input. A separate
// check encodes a whole string and compares it with its NFC.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr utf8proc_option_t nfc = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);

bool conjoining_jamo(char32_t c)
{
    // Jamo have combining class 0 and are letters, so the tests for marks miss them; yet U+1112
    // U+1161 U+11AB compose to the one syllable U+D55C.
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xD7B0 && c <= 0xD7FF);
}

// A character that nothing before it composes with, nor reorders around:
// no character of Unicode's decompositions but a combining mark or a
// conjoining jamo ever composes with the one before it.
bool starts_stretch(char32_t c)
{
    if (c < 0x300)
        return true;
    const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
    const utf8proc_category_t category = static_cast<utf8proc_category_t>(property->category);
    // Class 0 alone does not rule out composition: U+09BE is a spacing mark of class 0 that
    // composes with U+09C7, hence the categories.
    return property->combining_class == 0 && category != UTF8PROC_CATEGORY_MN &&
           category != UTF8PROC_CATEGORY_MC && category != UTF8PROC_CATEGORY_ME && !conjoining_jamo(c);
}

} // namespace

// Keeps a view and no copy, so the text must outlive the reader. The skipped mark is not counted:
// the character after it has position 1.
normal_form_reader::normal_form_reader(std::string_view utf8) : rest_(utf8)
{
    if (rest_.substr(0, byte_order_mark.size()) == byte_order_mark)
        rest_.remove_prefix(byte_order_mark.size());
}

bool normal_form_reader::next(text_stretch& out)
{
    if (rest_.empty())
        return false;
    out.position = position_;
    out.changed = false;
    out.characters.clear();
    std::size_t length;
    const text_character first = first_character(rest_, length);
    out.invalid_utf8 = !first.valid;
    out.characters.push_back(first.code_point);
    const std::string_view start = rest_;
    rest_.remove_prefix(length);
    ++position_;
    // An invalid byte is a stretch of its own, so utf8proc gets valid UTF-8 only.
    if (!first.valid)
        return true;
    while (!rest_.empty()) {
        const text_character next = first_character(rest_, length);
        // Stops before consuming the character, which then begins the stretch of the next call.
        if (!next.valid || starts_stretch(next.code_point))
            break;
        out.characters.push_back(next.code_point);
        rest_.remove_prefix(length);
        ++position_;
    }
    // Most text is already composed, and the Latin-1 range always is.
    if (out.characters.size() == 1 && first.code_point < 0x300)
        return true;

    const std::string_view bytes = start.substr(0, start.size() - rest_.size());
    const auto input = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    const auto size = static_cast<utf8proc_ssize_t>(bytes.size());
    utf8proc_ssize_t count;
    // utf8proc_decompose returns the count it needs even when the buffer is too small, so a second
    // pass fits. The buffer keeps its size for later stretches; a negative count is an error and
    // ends the loop.
    while ((count = utf8proc_decompose(input, size, buffer_.data(), static_cast<utf8proc_ssize_t>(buffer_.size()),
                                       nfc)) > static_cast<utf8proc_ssize_t>(buffer_.size()))
        buffer_.resize(static_cast<std::size_t>(count));
    // Composes in place and returns the shorter or equal length: e and U+0301 become U+00E9, count
    // 1.
    if (count >= 0)
        count = utf8proc_normalize_utf32(buffer_.data(), count, nfc);
    if (count == UTF8PROC_ERROR_NOMEM)
        throw std::bad_alloc();
    if (count < 0)
        throw std::logic_error(std::string("NFC of valid UTF-8 failed: ") + utf8proc_errmsg(count));
    const std::u32string composed(buffer_.begin(), buffer_.begin() + count);
    out.changed = composed != out.characters;
    if (out.changed) {
        out.given = std::move(out.characters);
        out.characters = composed;
    }
    return true;
}

bool in_normal_form(const std::u32string& characters)
{
    std::string text;
    for (char32_t c : characters)
        text += encode_utf8(c);
    utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
    if (!composed)
        throw std::bad_alloc();
    const bool same = text == reinterpret_cast<const char*>(composed);
    // utf8proc allocates the result with malloc, and the comparison must come before it is freed.
    std::free(composed);
    return same;
}

} // namespace lumotrace
