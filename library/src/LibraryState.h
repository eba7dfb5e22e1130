// The library's state in a process, its lock, and the routines the exports share.
#pragma once

#include "Volkit.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <vector>

// A volume this process knows, as last queried (a zeroed heap block).
struct CachedVolume {
    uint32_t Flags;
    uint16_t DriveLetter; // upper case; 0 once the library removed the volume's links
    uint64_t VolumeSize;
    uint8_t SessionLocal;
    uint32_t SessionId;
    uint64_t LogonId; // the logon owning the session-local links
    uint32_t Properties;
    uint32_t PagingFileCount;
    uint8_t AdditionalLetterCount;
    uint16_t AdditionalLetters[MEMV_MAX_ADDITIONAL_LETTERS];
    uint64_t VolumeHandle;
};

struct LibraryState {
    CRITICAL_SECTION Lock;     // the cache and the fields below
    CRITICAL_SECTION InitLock; // one initialisation or tear-down at a time (never taken by the event thread)
    bool Initialised = false;
    std::atomic<VolkitEventCallback> EventCallback{nullptr};
    HANDLE EventThread = nullptr;
    std::atomic<uint64_t> EventGeneration{0};  // an event thread runs while this is the value it was given
    std::atomic<HANDLE> EngineDevice{nullptr}; // used without the lock by requests that need no cache
    std::map<uint64_t, CachedVolume*> VolumeCache;
};

LibraryState& State();

// Takes the library lock for a scope.
class LibraryLock {
public:
    LibraryLock() { EnterCriticalSection(&State().Lock); }
    ~LibraryLock() { LeaveCriticalSection(&State().Lock); }
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;
};

// Keeps the thread's last error across frees of temporary blocks.
class SavedError {
public:
    SavedError() : m_Error(GetLastError()) {}
    ~SavedError() { SetLastError(m_Error); }

private:
    DWORD m_Error;
};

// One control request on the engine device; *Returned gets the bytes the engine reported.
BOOL SendRequest(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                 DWORD* returned = nullptr);

// A zeroed block of the process heap and its release (null does nothing; the last error is kept).
void* HeapBlock(size_t bytes);
void FreeBlock(void* block);

// A new heap string: null for an empty or null path, the path itself when it begins with a backslash,
// else the path behind "\??\".
char16_t* ToNtPath(const char16_t* path);
size_t Length16(const char16_t* text);

// The engine's record of a volume (IOCTL_MEMV_QUERY_VOLUME).
BOOL QueryVolume(uint64_t handle, VolumeInfoReply* reply);

// The engine's volume list, in its order: a size probe, then the list itself.
BOOL ReadVolumeList(std::vector<uint64_t>* handles);

// A volume that went between the list and its query: the engine no longer answers for it.
bool VolumeIsGone(DWORD error);

// Called with the lock held.
BOOL CacheVolume(uint64_t handle);
void ClearVolumeCache();
BOOL RefreshVolumeCache();
CachedVolume* FindCached(uint64_t handle);
BOOL RemoveLink(uint64_t handle, uint32_t partition);

// The logon of the calling thread's token (its impersonation token, else the process's).
BOOL GetLogonId(uint64_t* logonId);
BOOL BroadcastDriveChange(uint16_t letter, bool arrival);
WCHAR UpperLetter(WCHAR letter);

// ToNtPath for a required path: false with ERROR_INVALID_NAME for an empty one, or with the heap's error.
bool NtPathOf(const char16_t* path, char16_t** ntPath);

// A temporary request or reply block of the process heap, freed (keeping the last error) at scope end.
class RequestBlock {
public:
    explicit RequestBlock(size_t size) : m_Data(static_cast<uint8_t*>(HeapBlock(size))), m_Size(size) {}
    ~RequestBlock() { FreeBlock(m_Data); }
    RequestBlock(const RequestBlock&) = delete;
    RequestBlock& operator=(const RequestBlock&) = delete;
    uint8_t* Data() const { return m_Data; }
    DWORD Size() const { return (DWORD)m_Size; }
    explicit operator bool() const { return m_Data != nullptr; }

private:
    uint8_t* m_Data;
    size_t m_Size;
};

// A heap string freed at scope end.
class HeapString {
public:
    HeapString() = default;
    ~HeapString() { FreeBlock(m_Text); }
    HeapString(const HeapString&) = delete;
    HeapString& operator=(const HeapString&) = delete;
    char16_t** Out() { return &m_Text; }
    const char16_t* Text() const { return m_Text; }
    size_t Bytes() const { return Length16(m_Text) * sizeof(char16_t); }

private:
    char16_t* m_Text = nullptr;
};
