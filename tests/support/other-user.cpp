// SPDX-License-Identifier: MPL-2.0
#include "support/other-user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace
{

const uid_t kFallbackNobody = 65534;

// Without a passwd entry for "nobody", both ids fall back to 65534.
void nobodyIds(uid_t &uid, gid_t &gid)
{
    const struct passwd *pw = ::getpwnam("nobody");
    uid = pw != nullptr ? pw->pw_uid : kFallbackNobody;
    gid = pw != nullptr ? pw->pw_gid : kFallbackNobody;
}

} // namespace

std::string otherUserUnavailable()
{
    return ::geteuid() == 0 ? std::string()
                            : std::string("switching to another user needs root; running as uid ") +
                                  std::to_string(::geteuid());
}

int runAsNobody(const std::function<int()> &body)
{
    uid_t uid;
    gid_t gid;
    nobodyIds(uid, gid);
    pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // Groups are cleared and set while the child is still root; once setresuid drops root, the
        // group calls would no longer be permitted.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            _exit(99);
        }
        // _exit skips the atexit handlers and static destructors of the child's inherited copy of
        // the test process. Only the low 8 bits of body()'s result reach the parent.
        _exit(body());
    }
    int status = 0;
    // Retries a wait that a signal interrupted.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
