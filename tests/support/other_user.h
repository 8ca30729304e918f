// The other side of a test about another user's files (POSIX): work run in a child process as
// a user and group that no account has, which only root can become. No account is created.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace zev::test {

// Why another user cannot be played here; "" when the tests run as root.
inline std::string OtherUserUnavailable() {
    return ::geteuid() == 0 ? std::string()
                            : "another user's side needs root (setresuid to an unused id)";
}

// An id that names no user and no group of this system.
inline uid_t UnusedId() {
    uid_t id = 54321;
    while (::getpwuid(id) != nullptr || ::getgrgid(static_cast<gid_t>(id)) != nullptr) {
        ++id;
    }
    return id;
}

// Runs aWork in a child as UnusedId() (user and group, no supplementary groups); its return is
// the child's exit status. -1 when the child could not be made or could not change user.
inline int RunAsOtherUser(const std::function<int()>& aWork) {
    const uid_t id = UnusedId();
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
            ::setresuid(id, id, id) != 0) {
            ::_exit(125);
        }
        ::_exit(aWork());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 125) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace zev::test
