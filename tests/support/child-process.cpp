// SPDX-License-Identifier: MPL-2.0
#include "support/child-process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t spawnProgram(const std::string &program, const std::vector<std::string> &args,
                   const std::string &out, const std::string &err, const std::string &in)
{
    // In the child, the three files are placed on descriptors 1, 2 and 0. `program` is also
    // argv[0], and the list ends with a null pointer. If execv returns, the child ends with 127
    // through _exit. The parent gets the child's pid, or −1 from a failed fork.
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
        dup2(o, 1);
        dup2(e, 2);
        dup2(i, 0);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const auto &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int waitStatus(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal yields −1, not an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
