// SPDX-License-Identifier: MPL-2.0
// A program run by a test as a child process, its output going to files.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Starts `program` with `args`, its standard output and error going to the files `out` and
// `err` and its standard input reading `in` (/dev/null when empty).
pid_t spawnProgram(const std::string &program, const std::vector<std::string> &args,
                   const std::string &out, const std::string &err, const std::string &in = "");
// Waits for the child; its exit status, or -1 when it did not exit normally.
int waitStatus(pid_t pid);
