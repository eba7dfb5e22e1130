// The process's volume cache: what the engine said of each volume this process knows, by handle.
#include "LibraryState.h"

#include <cstring>
#include <vector>

BOOL QueryVolume(uint64_t handle, VolumeInfoReply* reply) {
    VolumeInfoReply answer{};
    DWORD returned = 0;
    if (!SendRequest(IOCTL_MEMV_QUERY_VOLUME, &handle, sizeof(handle), &answer, sizeof(answer), &returned))
        return FALSE;
    if (returned != sizeof(answer)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    answer.SessionLocal = answer.SessionLocal ? 1 : 0;
    if (answer.AdditionalLetterCount > MEMV_MAX_ADDITIONAL_LETTERS) answer.AdditionalLetterCount = 0;
    *reply = answer;
    return TRUE;
}

CachedVolume* FindCached(uint64_t handle) {
    auto it = State().VolumeCache.find(handle);
    return it == State().VolumeCache.end() ? nullptr : it->second;
}

BOOL CacheVolume(uint64_t handle) {
    VolumeInfoReply reply;
    if (!QueryVolume(handle, &reply)) return FALSE;
    auto* volume = static_cast<CachedVolume*>(HeapBlock(sizeof(CachedVolume)));
    if (!volume) return FALSE;
    volume->Flags = reply.Flags;
    volume->Properties = reply.Properties;
    volume->PagingFileCount = reply.PagingFileCount;
    volume->VolumeSize = reply.VolumeSize;
    volume->VolumeHandle = handle;
    volume->DriveLetter = reply.DriveLetter ? UpperLetter(reply.DriveLetter) : 0;
    volume->SessionId = reply.SessionId;
    volume->SessionLocal = reply.SessionLocal;
    // The owner of session-local links is known from the start, so that lookups by letter can tell whose
    // letter it is.
    volume->LogonId = reply.LogonId;
    volume->AdditionalLetterCount = reply.AdditionalLetterCount;
    std::memcpy(volume->AdditionalLetters, reply.AdditionalLetters,
                reply.AdditionalLetterCount * sizeof(volume->AdditionalLetters[0]));
    CachedVolume*& slot = State().VolumeCache[handle];
    FreeBlock(slot);
    slot = volume;
    return TRUE;
}

void ClearVolumeCache() {
    for (auto& [handle, volume] : State().VolumeCache) FreeBlock(volume);
    State().VolumeCache.clear();
}

// A volume made between the size probe and the read makes the read too small (or, with an empty list
// probed, answer as a probe again): the list is then read anew, a few times at most.
BOOL ReadVolumeList(std::vector<uint64_t>* handles) {
    for (int attempt = 0;; attempt++) {
        DWORD needed = 0;
        if (!SendRequest(IOCTL_MEMV_GET_VOLUMES, nullptr, 0, nullptr, 0, &needed)) return FALSE;
        auto* block = static_cast<uint64_t*>(HeapBlock(needed));
        if (!block) return FALSE;
        DWORD returned = 0;
        BOOL ok = SendRequest(IOCTL_MEMV_GET_VOLUMES, nullptr, 0, needed ? block : nullptr, needed, &returned);
        bool changed = ok ? returned > needed : GetLastError() == ERROR_INSUFFICIENT_BUFFER;
        if (ok && !changed) handles->assign(block, block + returned / sizeof(uint64_t));
        FreeBlock(block);
        if (!changed) return ok;
        if (attempt == 3) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
    }
}

bool VolumeIsGone(DWORD error) { return error == ERROR_INVALID_HANDLE || error == ERROR_BAD_COMMAND; }

BOOL RefreshVolumeCache() {
    std::vector<uint64_t> handles;
    if (!ReadVolumeList(&handles)) return FALSE;
    ClearVolumeCache();
    for (uint64_t handle : handles) {
        if (CacheVolume(handle)) continue;
        if (VolumeIsGone(GetLastError())) continue;
        return FALSE;
    }
    return TRUE;
}
