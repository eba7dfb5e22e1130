// The folder a machine lives in on the host: its registry hive and its drives.
#pragma once

#include <string>

namespace machine {

// The folder named, else $MEMHOST_FOLDER, else a new folder under the temporary folder; empty when a new
// folder cannot be made (errno says why).
std::string ChooseMachineFolder(const std::string& named);

// The folder of a machine that runs in the background (memhost start and the commands that talk to it):
// the folder named, else $MEMV_MACHINE, else the user's own "$XDG_DATA_HOME/memv/machine" (by default
// "~/.local/share/memv/machine"); as an absolute path, made or not.
std::string RunningMachineFolder(const std::string& named);

} // namespace machine
