// Opening the engine's option keys.
#include "EngineKeys.h"

#include "EngineState.h"
#include "OwnedUnicodeString.h"
#include "Paths.h"

// Defined once here and shared by every reader and writer of a stored disk's record, so the names
// cannot drift apart.
UNICODE_STRING MountFlagsValueName = RTL_CONSTANT_STRING(u"MountFlags");
UNICODE_STRING NumaNodeIndexValueName = RTL_CONSTANT_STRING(u"NumaNodeIndex");
UNICODE_STRING FileSystemValueName = RTL_CONSTANT_STRING(u"FileSystem");
UNICODE_STRING PropertiesValueName = RTL_CONSTANT_STRING(u"Properties");
UNICODE_STRING VolumeSizeValueName = RTL_CONSTANT_STRING(u"VolumeSize");
UNICODE_STRING VolumeLabelValueName = RTL_CONSTANT_STRING(u"VolumeLabel");
UNICODE_STRING ImageFilePathValueName = RTL_CONSTANT_STRING(u"ImageFilePath");
UNICODE_STRING InitialFoldersValueName = RTL_CONSTANT_STRING(u"InitialFolders");
UNICODE_STRING AutoflushFlagsValueName = RTL_CONSTANT_STRING(u"AutoflushFlags");
UNICODE_STRING AutoflushPeriodValueName = RTL_CONSTANT_STRING(u"AutoflushPeriod");
UNICODE_STRING AdditionalLettersValueName = RTL_CONSTANT_STRING(u"AdditionalLetters");

NTSTATUS OpenServiceSubkey(PCUNICODE_STRING Subkey, ULONG CreateOptions, HANDLE* Key) {
    PAGED_CODE();
    OwnedUnicodeString* path = nullptr;
    // With no ServiceKeyPath, JoinPath is given a null base, and its result decides the status
    // returned here.
    NTSTATUS status = JoinPath(ServiceKeyPath ? &ServiceKeyPath->String : nullptr, Subkey, &path);
    if (!NT_SUCCESS(status)) return status;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path->String, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    // ZwCreateKey opens an existing key or creates a missing one; CreateOptions counts only on
    // creation, so an existing key keeps its volatile or non-volatile kind.
    status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, CreateOptions, nullptr);
    FreeOwnedString(&path);
    // Key is written only on success, so a failed call leaves the caller's handle as it was.
    if (NT_SUCCESS(status)) *Key = key;
    return status;
}

NTSTATUS OpenEngineKeys() {
    PAGED_CODE();
    UNICODE_STRING options = RTL_CONSTANT_STRING(u"Options");
    UNICODE_STRING autoKey = RTL_CONSTANT_STRING(u"Options\\Auto");
    NTSTATUS status = OpenServiceSubkey(&options, REG_OPTION_NON_VOLATILE, &OptionsKey);
    // Auto is opened only once Options is open; when either fails, CloseEngineKeys closes
    // whichever handle is open, so no half-open pair is left.
    if (NT_SUCCESS(status)) status = OpenServiceSubkey(&autoKey, REG_OPTION_NON_VOLATILE, &AutoKey);
    if (!NT_SUCCESS(status)) CloseEngineKeys();
    return status;
}

VOID CloseEngineKeys() {
    PAGED_CODE();
    if (AutoKey) ZwClose(AutoKey);
    if (OptionsKey) ZwClose(OptionsKey);
    // Reset so that a second call, or a later check of the globals, never meets a handle that is
    // already closed.
    AutoKey = nullptr;
    OptionsKey = nullptr;
}
