// SPDX-License-Identifier: MIT
// The text of a failure as the server prints it, in the fatal report and in
// the line of a connection that ends: std::cerr << error_text{e}.
#pragma once

#include <boost/system/system_error.hpp>
#include <boost/version.hpp>

#include <exception>
#include <ostream>
#include <string>
#include <string_view>

// Writes what(), except that a Boost system error reads its location, ": "
// and its message (or the message alone) on every Boost: from 1.79 on,
// Boost.System appends the code's category, value and source to the message
// ("bind: No such file or directory [system:2 at ...]").
struct error_text {
    const std::exception& error;
};

inline std::ostream& operator<<(std::ostream& out, error_text text)
{
    std::string_view what = text.error.what();
#if BOOST_VERSION >= 107900
    if (const auto* error = dynamic_cast<const boost::system::system_error*>(&text.error)) {
        const std::string decorated = error->code().what();
        if (what.size() >= decorated.size() && what.substr(what.size() - decorated.size()) == decorated)
            return out << what.substr(0, what.size() - decorated.size()) << error->code().message();
    }
#endif
    // Nothing allocated: this is also the report of an exhausted memory.
    return out << what;
}
