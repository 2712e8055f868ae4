// SPDX-License-Identifier: MIT
#include "input_file.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lumotrace::command {

// Opens a path or standard input once and hands it out line by line; getline grows one buffer,
// reused from line to line until the destructor frees it.
input_file::input_file(const std::string& path)
    : name(path == "-" ? "" : path), file(path == "-" ? stdin : std::fopen(path.c_str(), "r"))
{
    if (!file)
        throw input_error("cannot open " + path + ": " + std::strerror(errno));
    // fopen takes a directory; only its first read would fail, after the
    // arguments before it were typed.
    struct stat status;
    if (fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
        if (file != stdin)
            std::fclose(file);
        throw input_error("cannot open " + path + ": " + std::strerror(EISDIR));
    }
}

input_file::~input_file()
{
    if (file != stdin)
        std::fclose(file);
    std::free(buffer);
}

bool input_file::next_line(std::string& line)
{
    // getline returns -1 both at the end and on failure, so ferror tells them apart; errno,
    // cleared first, names the cause, or EIO stands in.
    errno = 0;
    const ssize_t length = ::getline(&buffer, &capacity, file);
    if (length < 0) {
        if (std::ferror(file))
            throw input_error("cannot read " + (name.empty() ? std::string("standard input") : name) + ": " +
                              std::strerror(errno ? errno : EIO));
        return false;
    }
    // Assigned by length, so that a null byte inside the line does not cut it short.
    line.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

std::string input_file::context(int number) const
{
    return (name.empty() ? "" : name + " ") + "line " + std::to_string(number) + ": ";
}

} // namespace lumotrace::command
