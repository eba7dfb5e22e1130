// The initial folders of a volume: a folder below the root with its missing parents.
#pragma once

#include <wdm.h>

// Creates Folder (a path beginning with a backslash, see IsInitialFolderValid) below the root of the file
// system on the device named Root, each missing level in turn from the outermost, with its parents; levels
// that exist are left as they are. A folder the rules refuse: STATUS_OBJECT_NAME_INVALID before anything is
// opened. The first failing level ends the walk with its status (a level that is a file:
// STATUS_NOT_A_DIRECTORY). PASSIVE_LEVEL, never on the volume's worker.
NTSTATUS CreateInitialFolders(PCUNICODE_STRING Root, PCUNICODE_STRING Folder);

struct VolumeObject;
// The same below the root of every partition volume of a disk-mode volume; the first failure ends the walk.
NTSTATUS CreatePartitionFolders(VolumeObject* Volume, PCUNICODE_STRING Folder);
