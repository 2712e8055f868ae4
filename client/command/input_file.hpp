// SPDX-License-Identifier: MIT
// A file that lumotrace-type types line by line: --file PATH, or standard
// input for "-".
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace lumotrace::command {

// A file that cannot be opened or read: a failure at run time (status 1).
class input_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class input_file {
public:
    // Opens the file at once, so that a wrong name is found before anything
    // is typed. Throws input_error.
    explicit input_file(const std::string& path);
    ~input_file();
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;

    // The next line with its line end, if it has one; false at the end.
    // Throws input_error.
    bool next_line(std::string& line);

    // "line 3: " on standard input, "notes.txt line 3: " in a file.
    std::string context(int number) const;

private:
    std::string name; // empty for standard input
    std::FILE* file;
    char* buffer = nullptr;
    std::size_t capacity = 0;
};

} // namespace lumotrace::command
