// Whether another user could change a file or folder, from its status (POSIX): the rules the
// databases, their locks and the registry store share.
#pragma once

#include <sys/stat.h>

#include <string>

namespace zev::platform {

// Why another user could change aPath ("the <aWhat> <aPath> ..."), with the fix where there is
// one: it is neither the user's nor the administrator's, others may write it, or its group may
// and that group is not its owner's own private group (one member, the owner); the
// administrator's sticky folders (/tmp) excepted. "" when nobody else can.
[[nodiscard]] std::string ModeRisk(const std::string& aWhat, const std::string& aPath,
                                   const struct stat& aInfo);

}  // namespace zev::platform
