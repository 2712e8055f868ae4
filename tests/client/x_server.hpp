// SPDX-License-Identifier: MIT
// A virtual X server (Xvfb) on a free display for one test, and what a
// desktop does to it: add keyboards, set their keymaps.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test {

class x_server {
public:
    // Whether Xvfb is installed.
    static bool available();

    // Starts Xvfb and waits until it takes connections. Throws if it fails.
    x_server();
    ~x_server();
    x_server(const x_server&) = delete;
    x_server& operator=(const x_server&) = delete;

    // ":N"
    const std::string& display() const { return display_; }

    // A master keyboard and pointer pair, as XIAddMaster makes them: the
    // keyboard is named "NAME keyboard". Returns the keyboard's device id.
    int add_master(const std::string& name) const;

    // setxkbmap on the server with these arguments; true if it succeeded.
    bool setxkbmap(const std::vector<std::string>& args) const;

private:
    std::string scratch_;
    std::string display_;
    pid_t pid_ = -1;
};

} // namespace test
