// Whether another user could change a file or folder, from its status (POSIX): the rules the
// databases, their locks and the registry store share.
#pragma once

#include <sys/stat.h>

#include <string>

#include <zevBiometrics/platform/posix/unique_fd.h>

namespace zev::platform {

// Why another user could change aPath ("the <aWhat> <aPath> ..."), with the fix where there is
// one: it is neither the user's nor the administrator's, others may write it, or its group may
// and that group is not its owner's own private group (one member, the owner); the
// administrator's sticky folders (/tmp) excepted. "" when nobody else can.
[[nodiscard]] std::string ModeRisk(const std::string& aWhat, const std::string& aPath,
                                   const struct stat& aInfo);

// How OpenCheckedFolder ended.
enum class FolderOpen { Ok, Missing, Refused, Failed };

// The folder aFolder opened by walking its names from the root with openat(O_DIRECTORY|
// O_NOFOLLOW), each folder checked with ModeRisk on the descriptor that opens the next, so a
// link swapped in after a check changes nothing. A symbolic link is followed only out of a
// folder no one else can change (in the administrator's sticky folders, only a link of the
// user's or root's), and its target is walked the same way. With aCreateMode, a missing folder
// is made (with that mode, whatever the umask) only after the folder holding it was checked;
// without it, a missing one is Missing. Refused: another user could change it; Failed: the
// system said no (errno set). aError says why when not Ok.
FolderOpen OpenCheckedFolder(const std::string& aFolder, UniqueFd& aFd, std::string& aError,
                             mode_t aCreateMode = 0);

// The last name of aPath and the folder holding it ("." for a bare name).
void SplitPath(const std::string& aPath, std::string& aFolder, std::string& aName);

}  // namespace zev::platform
