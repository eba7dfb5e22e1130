// Volkit, the control library: the one road from user mode to the volume engine. Every export that
// returns a byte answers 1 for success and 0 for failure, the reason then being the calling thread's last
// error (VolkitGetErrorCode); a null pointer result is a failure too. Strings are UTF-16 (paths in DOS
// form) or, for labels, 8-bit and NUL-terminated. Blocks the library hands out come from the process heap
// and are freed with VolkitFree.
#pragma once

#include "EngineProtocol.h"

#include <stdint.h>

#define VOLKIT_API extern "C" __attribute__((visibility("default")))

// The managers' routine for engine events (MEMV_EVENT_...), called on the library's event thread, after
// the volume cache has taken the event in and outside the library's lock, so it may call any export.
typedef void (*VolkitEventCallback)(uint64_t VolumeHandle, uint32_t EventCode);

#pragma pack(push, 1)
// A volume as VolkitQueryVolumeInformation reports it: the engine's VolumeInfoReply behind the handle, with
// SessionLocal 0 or 1; only the first AdditionalLetterCount letters are written.
struct VolumeInformation {
    uint64_t VolumeHandle;
    uint32_t Flags;
    uint32_t Properties;
    uint64_t VolumeSize;
    uint16_t DriveLetter;
    uint32_t SessionId;
    uint64_t LogonId;
    uint8_t SessionLocal;
    uint32_t PagingFileCount;
    uint8_t AdditionalLetterCount;
    uint16_t AdditionalLetters[MEMV_MAX_ADDITIONAL_LETTERS];
};
#pragma pack(pop)
static_assert(sizeof(VolumeInformation) == 96);

// Start and memory.
VOLKIT_API uint8_t VolkitInitialize(VolkitEventCallback Callback); // null: tear down (answers 0)
VOLKIT_API void* VolkitAllocate(uint32_t Bytes);
VOLKIT_API void VolkitFree(void** Block);
VOLKIT_API uint32_t VolkitGetErrorCode(void);
VOLKIT_API uint8_t VolkitGetMemoryInformation(uint64_t* AvailablePhysical, uint64_t* TotalPhysical);

// Volumes.
VOLKIT_API uint8_t VolkitCreateImage(const char16_t* Path, uint8_t Overwrite, uint8_t ImageKind, uint64_t Size,
                                     uint32_t FileSystem, const char* Label);
VOLKIT_API uint8_t VolkitMountImage(const char16_t* Path, uint32_t MountFlags, MountResult* Result);
VOLKIT_API uint8_t VolkitMountRawImage(const char16_t* Path, uint32_t MountFlags, MountResult* Result);
VOLKIT_API uint8_t VolkitCreateMemoryVolume(uint64_t Size, const char16_t* ImagePath, uint32_t MountFlags,
                                            MountResult* Result);
VOLKIT_API uint8_t VolkitCreateMemoryVolumeEx(uint64_t Size, const char16_t* ImagePath, uint32_t MountFlags,
                                              uint32_t NumaNode, uint32_t FileSystem, uint32_t FormatOptions,
                                              const char* Label, MountResult* Result);
VOLKIT_API uint8_t VolkitUnmount(uint64_t VolumeHandle, uint8_t Force);
VOLKIT_API uint8_t VolkitUnmountEx(uint64_t VolumeHandle, uint8_t Force, uint8_t Wipe);
VOLKIT_API uint8_t VolkitUnmountAll(uint8_t Force, uint8_t Wipe, uint64_t* FailedVolume);
VOLKIT_API uint8_t VolkitQueryVolumeInformation(uint64_t VolumeHandle, VolumeInformation* Information);
VOLKIT_API uint8_t VolkitQueryVolumeLetter(uint64_t VolumeHandle, uint16_t* Letter);
VOLKIT_API uint8_t VolkitGetVolumes(uint32_t* Count, uint64_t** Handles);
VOLKIT_API uint8_t VolkitFindVolumeByLetter(uint16_t Letter, uint64_t* VolumeHandle);
VOLKIT_API uint8_t VolkitGetDeviceName(uint64_t VolumeHandle, char16_t** Name);
VOLKIT_API uint8_t VolkitGetImageFilePath(uint64_t VolumeHandle, char16_t** Path);
VOLKIT_API uint8_t VolkitSaveImage(uint64_t VolumeHandle, uint32_t SaveFlags);
VOLKIT_API uint8_t VolkitSaveImageEx(uint64_t VolumeHandle, uint32_t SaveFlags, const char16_t* Path);
VOLKIT_API uint8_t VolkitSetProperties(uint64_t VolumeHandle, uint32_t SetMask, uint32_t ClearMask);
VOLKIT_API uint8_t VolkitSetFlushState(uint64_t VolumeHandle, uint32_t AutoflushPeriod, uint32_t AutoflushFlags);
VOLKIT_API uint8_t VolkitFormatVolume(uint64_t VolumeHandle, uint32_t Partition, uint32_t FormatOptions,
                                      uint32_t FileSystem, const char* Label);
VOLKIT_API uint8_t VolkitIsFileExists(const char16_t* Path);
VOLKIT_API uint8_t VolkitIsLetterUsed(uint16_t Letter);
VOLKIT_API uint8_t VolkitIsMemoryVolume(uint16_t Letter);
VOLKIT_API uint16_t VolkitLetterToUpper(uint16_t Character);

// Drive letters and links. Options bit 0 skips the check that the letters are free.
VOLKIT_API uint8_t VolkitCreateLink(uint64_t VolumeHandle, uint32_t Options, uint16_t Letter, uint8_t SessionLocal);
VOLKIT_API uint8_t VolkitCreateLinkEx(uint64_t VolumeHandle, uint32_t Options, uint32_t Partition, uint16_t Letter,
                                      const uint16_t* AdditionalLetters, uint8_t AdditionalLetterCount,
                                      uint8_t SessionLocal, uint8_t NoBroadcast);
VOLKIT_API uint8_t VolkitDeleteLink(uint64_t VolumeHandle, uint32_t Partition);
VOLKIT_API uint8_t VolkitInvalidateBySession(void);

// Stored "At Startup" disks.
VOLKIT_API uint8_t VolkitAddAutoVolumeEx(uint16_t DriveLetter, const uint16_t* AdditionalLetters,
                                         uint8_t AdditionalLetterCount, uint32_t MountFlags, uint32_t NumaNode,
                                         uint32_t Properties, uint64_t VolumeSize, uint32_t FileSystem,
                                         const char* Label, const char16_t* ImagePath,
                                         const char16_t* const* InitialFolders, uint32_t FolderCount,
                                         uint32_t AutoflushFlags, uint32_t AutoflushPeriod);
VOLKIT_API uint8_t VolkitAddAutoVolume(uint16_t DriveLetter, uint32_t MountFlags, uint32_t Properties,
                                       uint64_t VolumeSize, uint32_t FileSystem, const char* Label,
                                       const char16_t* ImagePath);
VOLKIT_API uint8_t VolkitDeleteAutoVolume(uint16_t DriveLetter);
VOLKIT_API uint8_t VolkitDeleteAllAutoVolumes(void);
VOLKIT_API uint8_t VolkitGetAutoVolumes(AutoVolumeRecord** Block, uint32_t* Count);
VOLKIT_API AutoVolumeRecord* VolkitGetNextAutoVolume(AutoVolumeRecord* Record);
VOLKIT_API uint32_t VolkitGetAutoVolumeSize(AutoVolumeRecord* Record);
VOLKIT_API char* VolkitGetAutoVolumeLabel(AutoVolumeRecord* Record);
VOLKIT_API char16_t* VolkitGetAutoVolumeImagePath(AutoVolumeRecord* Record);
VOLKIT_API uint8_t VolkitGetInitialFolders(AutoVolumeRecord* Record, char16_t*** Folders, uint32_t* Count);

// Driver installation (administrators): the engine's service "MEMVEngine" from the engine file copied into
// the system's Drivers folder, and the bus package on the root device "Root\MEMD"; removal deletes both and
// leaves their files to the next restart. VolkitStartEngine starts the engine's service; VolkitReboot
// restarts the machine, with the shutdown privilege the caller must hold.
VOLKIT_API uint8_t VolkitInstallEngine(const char16_t* DisplayName, uint8_t SystemStart, const char16_t* EnginePath,
                                       const char16_t* BusInfPath, uint8_t StartNow, uint8_t* RestartNeeded);
VOLKIT_API uint8_t VolkitUninstallEngine(const char16_t* EnginePath, const char16_t* BusInfPath);
VOLKIT_API uint8_t VolkitStartEngine(void);
VOLKIT_API uint8_t VolkitReboot(uint8_t Force);
