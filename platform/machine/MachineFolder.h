// The folder a machine lives in on the host: its registry hive and its drives.
#pragma once

#include <string>

namespace machine {

// The folder named, else $MEMHOST_FOLDER, else a new folder under the temporary folder; empty when a new
// folder cannot be made (errno says why).
std::string ChooseMachineFolder(const std::string& named);

} // namespace machine
