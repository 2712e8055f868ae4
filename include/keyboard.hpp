// SPDX-License-Identifier: MIT
// One uinput virtual keyboard, alive from construction to destruction, and
// the typing of key messages on it.
#pragma once

#include <string>

class keyboard {
public:
    // Creates the device; throws std::runtime_error or std::system_error,
    // leaving no descriptor open and no device registered.
    keyboard();
    // Removes the device and closes the node; reports, never throws.
    ~keyboard();

    keyboard(const keyboard&) = delete;
    keyboard& operator=(const keyboard&) = delete;

    // Types one key message: presses all codes in order, syncs, releases
    // them in the same order, syncs. A malformed message throws and writes
    // nothing; a failed write is reported on stderr and the sequence goes on.
    keyboard& send_keys(const std::string& text);

private:
    int uinput_fd;
};
