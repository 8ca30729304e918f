// The few file operations the service's databases need, with one implementation per
// platform: whole-file reads, writes that never leave a half-written file behind, and the
// default data folder. All of them block on the file system.
#pragma once

#include <string>

namespace zev::sim {

enum class ReadResult { Ok, Missing, Unreadable };

// Reads the whole file at path into content.
ReadResult ReadWholeFile(const std::string& path, std::string& content);

// Replaces the file at path with content: written to a temporary file in the same folder,
// flushed to the disk, then renamed over the old one, so a crash leaves either the old or
// the new file. Creates missing parent folders. On failure returns false with a reason.
bool WriteFileAtomically(const std::string& path, const std::string& content, std::string& error);

// The folder of the system databases: $ZEVBIO_SIM_DATA when set and not empty, else the
// user's state folder ($XDG_STATE_HOME/zevbio/sim or ~/.local/state/zevbio/sim).
std::string DataFolder();

}  // namespace zev::sim
