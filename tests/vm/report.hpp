// SPDX-License-Identifier: MIT
// The checkers' output: one line per check ("ok NAME" or "FAIL NAME: why"),
// then a count for the phase, which the host reads from the console.
#pragma once

#include <exception>
#include <iostream>
#include <string>

namespace vm {

class report {
public:
    void check(const std::string& name, bool ok, const std::string& why = "")
    {
        if (ok) {
            ++passed;
            std::cout << "ok " << name << "\n";
        } else {
            ++failed;
            std::cout << "FAIL " << name << ": " << why << "\n";
        }
        std::cout.flush();
    }

    // A figure seen, not checked.
    void note(const std::string& text)
    {
        std::cout << "seen " << text << "\n";
        std::cout.flush();
    }

    // An exception out of body fails the group as one check, so that a
    // broken step cannot pass unnoticed behind the checks after it.
    template <typename Body>
    void group(const std::string& name, Body body)
    {
        try {
            body();
        } catch (const std::exception& e) {
            check(name, false, e.what());
        }
    }

    bool any_failed() const { return failed > 0; }

    int finish(const std::string& phase)
    {
        std::cout << phase << ": " << passed << " passed, " << failed << " failed\n";
        return failed == 0 && passed > 0 ? 0 : 1;
    }

private:
    int passed = 0;
    int failed = 0;
};

} // namespace vm
