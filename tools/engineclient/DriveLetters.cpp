/*
 * Sends the engine's drive-letter requests and reads a volume's unique id. GiveLetter and
 * RemoveLetters both pack a LinkRequest through LinkInput and send it on
 * IOCTL_MEMV_MANAGE_LETTERS, differing only in the link kind and letter. QueryUniqueId asks the
 * open volume device directly and turns its length-prefixed id into hex. LetterLinkName builds the
 * object-manager name of a letter link, global or under the logon's session directory.
 */
#include "DriveLetters.h"

#include "DeviceCalls.h"
#include "HexText.h"

#include <mountdev.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace engineclient {

namespace {

std::vector<uint8_t> LinkInput(uint64_t volume, uint32_t kind, char16_t letter, bool isPrivate, uint64_t logonId) {
    LinkRequest request{};
    request.DriveLetter = letter;
    request.LogonId = logonId;
    request.SessionLocal = isPrivate ? 1 : 0;
    request.LinkKind = kind;
    request.VolumeHandle = volume;
    // Each request covers all partitions of the volume.
    request.Partition = MEMV_ALL_PARTITIONS;
    std::vector<uint8_t> bytes(sizeof(request));
    std::memcpy(bytes.data(), &request, sizeof(request));
    return bytes;
}

} // namespace

NTSTATUS GiveLetter(EngineClient& engine, uint64_t volume, char16_t letter, bool isPrivate, uint64_t logonId) {
    return engine.Send(IOCTL_MEMV_MANAGE_LETTERS, LinkInput(volume, LINK_KIND_CREATE, letter, isPrivate, logonId));
}

NTSTATUS RemoveLetters(EngineClient& engine, uint64_t volume) {
    // Removal names no letter or logon; both are zero.
    return engine.Send(IOCTL_MEMV_MANAGE_LETTERS, LinkInput(volume, LINK_KIND_REMOVE, 0, false, 0));
}

NTSTATUS QueryUniqueId(HANDLE volume, std::string* hex) {
    // Room for the length and 64 bytes of id, counted as the record's size less its one-byte array.
    std::vector<uint8_t> answer(sizeof(MOUNTDEV_UNIQUE_ID) - 1 + 64);
    ULONG_PTR returned = 0;
    NTSTATUS status = DeviceControl(volume, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, answer.data(),
                                    (ULONG)answer.size(), &returned);
    if (!NT_SUCCESS(status)) return status;
    // The id's length is the little-endian 16-bit value at the start. A length beyond the bytes
    // after it is refused rather than read past the buffer.
    size_t length = answer[0] | (answer[1] << 8);
    if (length > answer.size() - 2) return STATUS_INVALID_DEVICE_STATE;
    *hex = Hex(answer.data() + 2, length);
    return STATUS_SUCCESS;
}

std::u16string LetterLinkName(char16_t letter, bool isPrivate, uint64_t logonId) {
    char text[64];
    if (isPrivate) {
        // For example logon id 0x0000000100000002 gives
        // "\Sessions\0\DosDevices\00000001-00000002\".
        std::snprintf(text, sizeof(text), "\\Sessions\\0\\DosDevices\\%08X-%08X\\", (unsigned)(logonId >> 32),
                      (unsigned)logonId);
    } else {
        std::snprintf(text, sizeof(text), "\\GLOBAL??\\");
    }
    std::string prefix = text;
    return std::u16string(prefix.begin(), prefix.end()) + letter + u":";
}

} // namespace engineclient
