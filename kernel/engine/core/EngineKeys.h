// The engine's registry keys under its service key: "Options" and "Options\Auto" (stored disks).
#pragma once

#include <wdm.h>

// Value names of a stored disk's record.
extern UNICODE_STRING MountFlagsValueName;
extern UNICODE_STRING NumaNodeIndexValueName;
extern UNICODE_STRING FileSystemValueName;
extern UNICODE_STRING PropertiesValueName;
extern UNICODE_STRING VolumeSizeValueName;
extern UNICODE_STRING VolumeLabelValueName;
extern UNICODE_STRING ImageFilePathValueName;
extern UNICODE_STRING InitialFoldersValueName;
extern UNICODE_STRING AutoflushFlagsValueName;
extern UNICODE_STRING AutoflushPeriodValueName;
extern UNICODE_STRING AdditionalLettersValueName;

// Opens, creating when missing (non-volatile), ServiceKeyPath\Options into OptionsKey and
// ServiceKeyPath\Options\Auto into AutoKey. Any failure closes both and is returned.
NTSTATUS OpenEngineKeys();
// Closes both (each only when open).
VOID CloseEngineKeys();

// Opens, creating when missing with CreateOptions, ServiceKeyPath joined with Subkey (all access, a
// case-insensitive kernel handle).
NTSTATUS OpenServiceSubkey(PCUNICODE_STRING Subkey, ULONG CreateOptions, HANDLE* Key);
