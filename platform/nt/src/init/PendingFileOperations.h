// The file operations a running system scheduled for its next boot (MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT): the Session Manager's PendingFileRenameOperations.
#pragma once

#include "Kernel.h"

namespace ntos {

// Carries out the operations before any driver of the boot starts, then drops the value. The value is a
// multi-string of pairs: an NT path ("\??\C:\..."), then an empty string for a deletion or the new name
// for a rename. Only deletions are carried out (renames are never scheduled: MoveFileExW refuses them); a
// path that no longer exists is passed over.
void CarryOutPendingFileOperations(Kernel& k);

} // namespace ntos
