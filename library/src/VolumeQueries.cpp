// Queries: a volume's record and letter, the engine's volume list, the volume behind a letter, and a
// volume's device name and image path.
#include "LibraryState.h"

#include <cstring>

VOLKIT_API uint8_t VolkitQueryVolumeInformation(uint64_t VolumeHandle, VolumeInformation* Information) {
    if (!Information) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The handle is written before the query, so even when the query fails the caller's record
    // names the volume it asked about; the other fields are left as they were.
    Information->VolumeHandle = VolumeHandle;
    VolumeInfoReply reply;
    if (!QueryVolume(VolumeHandle, &reply)) return 0;
    Information->Flags = reply.Flags;
    Information->Properties = reply.Properties;
    Information->VolumeSize = reply.VolumeSize;
    Information->DriveLetter = reply.DriveLetter;
    Information->SessionId = reply.SessionId;
    Information->LogonId = reply.LogonId;
    Information->SessionLocal = reply.SessionLocal;
    Information->PagingFileCount = reply.PagingFileCount;
    Information->AdditionalLetterCount = reply.AdditionalLetterCount;
    // Only AdditionalLetterCount entries are copied, so the slots of
    // Information->AdditionalLetters past that count keep whatever the caller's record held; a
    // count of 0 copies nothing.
    std::memcpy(Information->AdditionalLetters, reply.AdditionalLetters,
                reply.AdditionalLetterCount * sizeof(reply.AdditionalLetters[0]));
    return 1;
}

VOLKIT_API uint8_t VolkitQueryVolumeLetter(uint64_t VolumeHandle, uint16_t* Letter) {
    if (!Letter) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    VolumeInfoReply reply;
    if (!QueryVolume(VolumeHandle, &reply)) return 0;
    *Letter = reply.DriveLetter;
    return 1;
}

VOLKIT_API uint8_t VolkitGetVolumes(uint32_t* Count, uint64_t** Handles) {
    if (!Count || !Handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *Handles = nullptr;
    std::vector<uint64_t> handles;
    if (!ReadVolumeList(&handles)) return 0;
    // The handles go into a new heap block that the caller owns and releases with VolkitFree, as
    // the callers in the tests do; an empty list still asks for a block of size zero.
    auto* block = static_cast<uint64_t*>(HeapBlock(handles.size() * sizeof(uint64_t)));
    if (!block) return 0;
    // The copy is skipped for an empty list, where data() may be null.
    if (!handles.empty()) std::memcpy(block, handles.data(), handles.size() * sizeof(uint64_t));
    *Handles = block;
    *Count = (uint32_t)handles.size();
    return 1;
}

// The first volume, by ascending handle, linked at the letter; a session-local letter counts only when it
// is the calling thread's own logon's, as only that logon sees it.
VOLKIT_API uint8_t VolkitFindVolumeByLetter(uint16_t Letter, uint64_t* VolumeHandle) {
    // Any letter passes here, and UpperLetter then folds its case, so u'r' and u'R' find the same
    // volume.
    if (!IsCharAlphaW(Letter)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The logon is read before the lock is taken; when it cannot be read, no session-local volume
    // can match.
    uint64_t logon = 0;
    bool logonKnown = GetLogonId(&logon);
    LibraryLock lock;
    // The lock, taken by the line above, is held through the refresh and the whole walk, so the
    // events cannot change the cache while it is read.
    if (!RefreshVolumeCache()) return 0;
    uint16_t letter = UpperLetter(Letter);
    for (const auto& [handle, volume] : State().VolumeCache) {
        if (volume->DriveLetter != letter || !(volume->Flags & VOLUME_FLAG_LINKED)) continue;
        if (volume->SessionLocal && (!logonKnown || volume->LogonId != logon)) continue;
        // A null VolumeHandle turns the call into a bare "is there one?" test, as the concurrency
        // test uses it.
        if (VolumeHandle) *VolumeHandle = handle;
        return 1;
    }
    SetLastError(ERROR_OBJECT_NOT_FOUND);
    return 0;
}

VOLKIT_API uint8_t VolkitIsMemoryVolume(uint16_t Letter) {
    uint64_t handle = 0;
    // A missing volume, a failed query and a volume that is not in memory all give 0; only the
    // first two set an error.
    if (!VolkitFindVolumeByLetter(Letter, &handle)) return 0;
    VolumeInfoReply reply;
    if (!QueryVolume(handle, &reply)) return 0;
    return (reply.Flags & VOLUME_FLAG_MEMORY) ? 1 : 0;
}

namespace {

// A CountedString reply: a size probe, then the reply, copied into a new NUL-terminated string.
uint8_t ReadCountedString(DWORD code, uint64_t handle, char16_t** text) {
    if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *text = nullptr;
    DWORD needed = 0;
    // The probe sends no output buffer and learns only the reply's size; a size of 0 means there
    // is no string, so *text stays null and the call succeeds.
    if (!SendRequest(code, &handle, sizeof(handle), nullptr, 0, &needed)) return 0;
    if (needed == 0) return 1;
    RequestBlock reply(needed);
    if (!reply) return 0;
    DWORD returned = 0;
    if (!SendRequest(code, &handle, sizeof(handle), reply.Data(), reply.Size(), &returned)) return 0;
    CountedString header{};
    if (returned >= sizeof(header)) std::memcpy(&header, reply.Data(), sizeof(header));
    // The reply is refused when it is shorter than its header, when Length claims more bytes than
    // arrived, or when Length is odd and so no whole number of UTF-16 units: with sizeof(header) +
    // 10 bytes returned, a Length of 10 passes, while 12 or 9 fails.
    if (returned < sizeof(header) || sizeof(header) + header.Length > returned || (header.Length & 1)) {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    // One char16_t more than Length: 10 bytes of text get a 12-byte block, five characters and the
    // terminator.
    auto* out = static_cast<char16_t*>(HeapBlock(header.Length + sizeof(char16_t)));
    if (!out) return 0;
    if (header.Length) std::memcpy(out, reply.Data() + sizeof(header), header.Length);
    *text = out;
    return 1;
}

} // namespace

// The two exports differ only in the request code sent; both take the probe-and-copy path above.
VOLKIT_API uint8_t VolkitGetDeviceName(uint64_t VolumeHandle, char16_t** Name) {
    return ReadCountedString(IOCTL_MEMV_GET_DEVICE_NAME, VolumeHandle, Name);
}

VOLKIT_API uint8_t VolkitGetImageFilePath(uint64_t VolumeHandle, char16_t** Path) {
    return ReadCountedString(IOCTL_MEMV_GET_IMAGE_PATH, VolumeHandle, Path);
}
