// Inputs and replies of the mount manager's requests. A METHOD_BUFFERED request shares one buffer between
// its input and its reply: every input is copied out before any reply byte is written.
#include "MountPointRecords.h"

#include <cstring>

namespace ntos::mountmgr {
namespace {

// A part given by offset and length inside an input of inputLength bytes.
bool Inside(ULONG offset, ULONG length, ULONG inputLength) { return (uint64_t)offset + length <= inputLength; }

// Length is in bytes. The callers reject odd name lengths before calling, so halving it never
// drops a byte. The copy goes through memcpy, so the input need not be aligned for char16_t.
std::u16string NameAt(const void* input, ULONG offset, ULONG length) {
    std::u16string name(length / 2, u'\0');
    std::memcpy(name.data(), static_cast<const UCHAR*>(input) + offset, name.size() * 2);
    return name;
}

// This rounds up to even: 5 becomes 6, and 6 stays 6.
size_t Even(size_t n) { return (n + 1) & ~(size_t)1; }

// This is the byte offset of the entry array inside the reply record, just after Size and
// NumberOfMountPoints.
constexpr ULONG kEntriesOffset = FIELD_OFFSET(MOUNTMGR_MOUNT_POINTS, MountPoints);

// The reply's size without a cap, in 64 bits: names and ids are bounded by 16-bit lengths.
uint64_t ReplySize(const std::vector<MountPointEntry>& entries) {
    // Worked example for one entry: 8 + 24 = 32 bytes. A 14-character link adds 28 bytes, giving
    // 60. A 5-byte unique id gives 65. That is evened to 66, and a 23-character device name adds
    // 46, for a total of 112.
    uint64_t size = kEntriesOffset + (uint64_t)entries.size() * sizeof(MOUNTMGR_MOUNT_POINT);
    for (const MountPointEntry& e : entries) {
        size = Even(size) + e.Link.size() * 2;
        size += e.UniqueId.size();
        size = Even(size) + e.DeviceName.size() * 2;
    }
    return size;
}

} // namespace

// The record is copied out whole before it is used, because the reply is later written into this
// same buffer.
NTSTATUS ReadPointCriteria(const void* input, ULONG inputLength, PointCriteria* criteria) {
    if (!input || inputLength < sizeof(MOUNTMGR_MOUNT_POINT)) return STATUS_INVALID_PARAMETER;
    MOUNTMGR_MOUNT_POINT point;
    std::memcpy(&point, input, sizeof(point));
    struct Part {
        ULONG Offset;
        USHORT Length;
        bool Name;
    };
    const Part parts[] = {{point.SymbolicLinkNameOffset, point.SymbolicLinkNameLength, true},
                          {point.UniqueIdOffset, point.UniqueIdLength, false},
                          {point.DeviceNameOffset, point.DeviceNameLength, true}};
    bool any = false;
    for (const Part& p : parts) {
        // A part of length 0 is skipped whatever its offset says. Only names must have an even
        // length; a unique id may be odd.
        if (!p.Length) continue;
        if (!Inside(p.Offset, p.Length, inputLength) || (p.Name && (p.Length & 1))) return STATUS_INVALID_PARAMETER;
        any = true;
    }
    // Input in which all three parts are empty is refused, so an empty criterion can never match
    // every point.
    if (!any) return STATUS_INVALID_PARAMETER;
    *criteria = PointCriteria{};
    if ((criteria->HasLink = point.SymbolicLinkNameLength != 0))
        criteria->Link = NameAt(input, point.SymbolicLinkNameOffset, point.SymbolicLinkNameLength);
    if ((criteria->HasUniqueId = point.UniqueIdLength != 0)) {
        const UCHAR* id = static_cast<const UCHAR*>(input) + point.UniqueIdOffset;
        criteria->UniqueId.assign(id, id + point.UniqueIdLength);
    }
    if ((criteria->HasDeviceName = point.DeviceNameLength != 0))
        criteria->DeviceName = NameAt(input, point.DeviceNameOffset, point.DeviceNameLength);
    return STATUS_SUCCESS;
}

// Both names must be non-empty, of even length and inside the input; otherwise the input is
// refused before anything is read.
NTSTATUS ReadCreatePoint(const void* input, ULONG inputLength, std::u16string* link, std::u16string* deviceName) {
    if (!input || inputLength < sizeof(MOUNTMGR_CREATE_POINT_INPUT)) return STATUS_INVALID_PARAMETER;
    MOUNTMGR_CREATE_POINT_INPUT point;
    std::memcpy(&point, input, sizeof(point));
    for (auto [offset, length] : {std::pair<ULONG, ULONG>{point.SymbolicLinkNameOffset, point.SymbolicLinkNameLength},
                                  std::pair<ULONG, ULONG>{point.DeviceNameOffset, point.DeviceNameLength}}) {
        if (!length || (length & 1) || !Inside(offset, length, inputLength)) return STATUS_INVALID_PARAMETER;
    }
    *link = NameAt(input, point.SymbolicLinkNameOffset, point.SymbolicLinkNameLength);
    *deviceName = NameAt(input, point.DeviceNameOffset, point.DeviceNameLength);
    return STATUS_SUCCESS;
}

NTSTATUS ReadTargetName(const void* input, ULONG inputLength, std::u16string* deviceName) {
    // The name's bytes start right after the leading USHORT length field. That length is copied
    // out with memcpy rather than read in place.
    constexpr ULONG header = FIELD_OFFSET(MOUNTMGR_TARGET_NAME, DeviceName);
    if (!input || inputLength < header) return STATUS_INVALID_PARAMETER;
    USHORT length;
    std::memcpy(&length, input, sizeof(length));
    if (!length || (length & 1) || !Inside(header, length, inputLength)) return STATUS_INVALID_PARAMETER;
    *deviceName = NameAt(input, header, length);
    return STATUS_SUCCESS;
}

ULONG PointsReplySize(const std::vector<MountPointEntry>& entries) {
    uint64_t size = ReplySize(entries);
    // The size is clamped to the ULONG maximum. The clamp can only show up in the Size field of an
    // overflow reply.
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (ULONG)size;
}

NTSTATUS CheckPointsReply(const std::vector<MountPointEntry>& entries, void* output, ULONG outputLength,
                          ULONG_PTR* information) {
    *information = 0;
    if (!output || outputLength < sizeof(MOUNTMGR_MOUNT_POINTS)) return STATUS_INVALID_PARAMETER;
    uint64_t size = ReplySize(entries);
    // When the reply fits, nothing is written here. Otherwise only the header goes out, with Size
    // set, so the caller can retry with an output of Size bytes.
    if (size <= outputLength) return STATUS_SUCCESS;
    MOUNTMGR_MOUNT_POINTS header{};
    header.Size = PointsReplySize(entries);
    header.NumberOfMountPoints = (ULONG)entries.size();
    std::memcpy(output, &header, sizeof(header));
    *information = sizeof(MOUNTMGR_MOUNT_POINTS);
    return STATUS_BUFFER_OVERFLOW;
}

void WritePointsReply(const std::vector<MountPointEntry>& entries, void* output, ULONG_PTR* information) {
    auto* reply = static_cast<UCHAR*>(output);
    ULONG size = PointsReplySize(entries);
    // The whole reply is zeroed first, so reserved fields and padding bytes come out as 0. This
    // relies on CheckPointsReply having found that size is at most the output length.
    std::memset(reply, 0, size);
    ULONG count = (ULONG)entries.size();
    std::memcpy(reply, &size, sizeof(size));
    std::memcpy(reply + FIELD_OFFSET(MOUNTMGR_MOUNT_POINTS, NumberOfMountPoints), &count, sizeof(count));
    // Each entry's parts are laid out after the entry array, in entry order; `at` only moves
    // forward.
    size_t at = kEntriesOffset + entries.size() * sizeof(MOUNTMGR_MOUNT_POINT);
    // Each part is placed at `at` (names at an even offset); its offset is 0 when it is empty.
    auto place = [&](const void* data, size_t length, bool name, ULONG* offset) {
        if (name) at = Even(at);
        *offset = length ? (ULONG)at : 0;
        if (length) std::memcpy(reply + at, data, length);
        at += length;
    };
    for (size_t i = 0; i < entries.size(); i++) {
        const MountPointEntry& e = entries[i];
        MOUNTMGR_MOUNT_POINT point{};
        ULONG offset;
        place(e.Link.data(), e.Link.size() * 2, true, &offset);
        point.SymbolicLinkNameOffset = offset;
        // The 16-bit reply fields take the byte lengths; as ReplySize notes, names and ids are
        // bounded by 16-bit lengths.
        point.SymbolicLinkNameLength = (USHORT)(e.Link.size() * 2);
        place(e.UniqueId.data(), e.UniqueId.size(), false, &offset);
        point.UniqueIdOffset = offset;
        point.UniqueIdLength = (USHORT)e.UniqueId.size();
        place(e.DeviceName.data(), e.DeviceName.size() * 2, true, &offset);
        point.DeviceNameOffset = offset;
        point.DeviceNameLength = (USHORT)(e.DeviceName.size() * 2);
        // Each entry record is copied into its array slot after its parts are placed, because only
        // then are its offsets known.
        std::memcpy(reply + kEntriesOffset + i * sizeof(MOUNTMGR_MOUNT_POINT), &point, sizeof(point));
    }
    *information = size;
}

} // namespace ntos::mountmgr
