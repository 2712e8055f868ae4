// SPDX-License-Identifier: MIT
// Text in the form keys type it: its composed form (Unicode NFC, by
// utf8proc), read stretch by stretch so that a long text needs no copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumotrace {

// A character that nothing before it composes with, and those after it
// that may compose with it (combining marks, conjoining jamo), in NFC; or
// one byte that is no UTF-8.
struct text_stretch {
    // Of its first character in the text as given, counted from 1.
    std::size_t position = 0;
    // Whether NFC changed it: then its characters stand where it begins.
    bool changed = false;
    bool invalid_utf8 = false;
    // The code points, or the invalid byte.
    std::u32string characters;
    // Where NFC changed it, its code points as given.
    std::u32string given;
};

class normal_form_reader {
public:
    // A byte order mark at the start of the text is skipped.
    explicit normal_form_reader(std::string_view utf8);

    // The next stretch into out; false at the end of the text.
    bool next(text_stretch& out);

private:
    std::string_view rest_;
    std::size_t position_ = 1;
    std::vector<std::int32_t> buffer_; // utf8proc's code points
};

// Whether the characters are their own NFC.
bool in_normal_form(const std::u32string& characters);

} // namespace lumotrace
