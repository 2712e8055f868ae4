// SPDX-License-Identifier: MIT
// Small process and socket helpers shared by the tests and the benchmark.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace test {

// A new directory under $TMPDIR (or /tmp) whose name starts with prefix.
std::string make_scratch_directory(const std::string& prefix);

// The argv/envp form of the strings: pointers into them, then a null.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// Starts the program argv[0] with exactly these arguments and environment:
// standard input from input (or /dev/null when it is -1), standard output
// and error into the two files, and, when max_files is not 0, that limit on
// descriptors. Returns the child's pid; throws when it cannot fork.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> envp, int input,
            const std::string& out_path, const std::string& err_path, rlim_t max_files = 0);

// Descriptors that the process holds now, from /proc.
int descriptor_count(pid_t pid);

// A connected SOCK_SEQPACKET socket, retrying for up to a minute while the
// path does not exist yet or is bound but not yet listening.
int connect_seqpacket(const std::string& socket_path);

} // namespace test
