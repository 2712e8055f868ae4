// SPDX-License-Identifier: MIT
// Small process and socket helpers shared by the tests and the benchmark.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test {

// A new directory under $TMPDIR (or /tmp) whose name starts with prefix.
std::string make_scratch_directory(const std::string& prefix);

// The argv/envp form of the strings: pointers into them, then a null.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// Descriptors that the process holds now, from /proc.
int descriptor_count(pid_t pid);

// A connected SOCK_SEQPACKET socket, retrying for up to a minute while the
// path does not exist yet or is bound but not yet listening.
int connect_seqpacket(const std::string& socket_path);

} // namespace test
