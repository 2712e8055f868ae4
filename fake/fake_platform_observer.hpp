// SPDX-License-Identifier: MIT
// In-process view of the fake layer's node writes, for a program that links
// fake_platform.cpp in instead of preloading it (the fuzz target), so that it
// gets every record without a log file. A preloaded copy leaves it unset.
#pragma once

#include <sys/types.h>

#include <cstddef>

extern "C" {

// Called after every write to a fake node, the set-up record included, with
// the device number, the bytes and the result that the caller gets.
using fake_platform_write_observer_fn = void (*)(int device, const void* buffer, std::size_t count, ssize_t result);

extern fake_platform_write_observer_fn fake_platform_write_observer;
}
