// The file operations of the service's databases come from the platform layer.
#pragma once

#include <string>

#include <zevBiometrics/platform/atomic_file.h>

namespace zev::sim {

using platform::FileLock;
using platform::FolderOthersCanWrite;
using platform::ReadResult;
using platform::ReadWholeFile;
using platform::WriteFileAtomically;

// The folder of the system databases: $ZEVBIO_SIM_DATA when set and not empty, else
// "zevbio/sim" in the user's state folder (platform::UserStateFolder).
std::string DataFolder();

}  // namespace zev::sim
