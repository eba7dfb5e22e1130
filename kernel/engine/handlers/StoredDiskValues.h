// The registry values of one stored disk, and the small registry calls their reader and writer share.
#pragma once

#include <wdm.h>

// Value names, in the order a definition writes them.
#define STORED_MOUNT_FLAGS u"MountFlags"
#define STORED_NUMA_NODE u"NumaNodeIndex"
#define STORED_PROPERTIES u"Properties"
#define STORED_FILE_SYSTEM u"FileSystem"
#define STORED_AUTOFLUSH_FLAGS u"AutoflushFlags"
#define STORED_AUTOFLUSH_PERIOD u"AutoflushPeriod"
#define STORED_VOLUME_SIZE u"VolumeSize"
#define STORED_IMAGE_PATH u"ImageFilePath"
#define STORED_INITIAL_FOLDERS u"InitialFolders"
#define STORED_VOLUME_LABEL u"VolumeLabel"
#define STORED_ADDITIONAL_LETTERS u"AdditionalLetters"

// The name of a stored disk's subkey: the letter upper-cased and a colon.
struct StoredDiskKeyName {
    WCHAR Characters[2];
    UNICODE_STRING Name;
};
inline VOID InitStoredDiskKeyName(StoredDiskKeyName* Key, WCHAR Letter) {
    Key->Characters[0] = RtlUpcaseUnicodeChar(Letter);
    Key->Characters[1] = u':';
    Key->Name = {sizeof(Key->Characters), sizeof(Key->Characters), Key->Characters};
}

// Opens Options\Auto\<Name> with Access (a case-insensitive kernel handle).
NTSTATUS OpenStoredDiskKey(PCUNICODE_STRING Name, ACCESS_MASK Access, HANDLE* Key);
