// Stored "At Startup" disks: AutoVolumeRecords built from plain arguments for the engine, read back as one
// block, and taken apart.
#include "LibraryState.h"

#include <cstdint>
#include <cstring>

namespace {

// At 0x7FFF characters an entry's length word holds 0xFFFE bytes; one character more would give
// 0x10000, which the u16 cast in VolkitAddAutoVolumeEx would turn into 0.
constexpr size_t kMaxFolderCharacters = 0x7FFF; // its byte length must fit the entry's u16

// A folder must begin with exactly one backslash and have at least one more character: "\Tmp"
// passes, while "\" (length 1), "\\share" and "Tmp" fail.
bool ValidFolder(const char16_t* folder) {
    size_t length = Length16(folder);
    return folder && length >= 2 && length <= kMaxFolderCharacters && folder[0] == u'\\' && folder[1] != u'\\';
}

// Sets ERROR_INVALID_PARAMETER as the thread's last error and answers 0, the library's failure
// byte; VolkitGetAutoVolumeSize returns that same 0 as its size.
uint8_t InvalidParameter() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

// Records follow label and path bytes of any length, so a record can start at any byte offset; the
// header is copied out with memcpy and its fields are read from the copy.
AutoVolumeRecord Header(const AutoVolumeRecord* record) {
    AutoVolumeRecord header;
    std::memcpy(&header, record, sizeof(header));
    return header;
}

// A record is its header, then LabelLength label bytes, PathLength path bytes and FoldersLength
// bytes of folder entries, in that order. Example: label "RAM" (3), a 40-byte path and the folder
// "\Tmp" (2 + 8 = 10) make sizeof(AutoVolumeRecord) + 53.
size_t RecordSize(const AutoVolumeRecord& header) {
    return sizeof(AutoVolumeRecord) + header.LabelLength + header.PathLength + header.FoldersLength;
}

// Reads each UTF-16 unit with memcpy, since the text may be unaligned, and compares
// case-insensitively through UpperLetter; text shorter than the prefix answers false before any
// read.
bool StartsWithIgnoringCase(const uint8_t* text, size_t bytes, const char16_t* prefix) {
    size_t length = Length16(prefix);
    if (bytes < length * 2) return false;
    for (size_t i = 0; i < length; i++) {
        char16_t c;
        std::memcpy(&c, text + i * 2, 2);
        if (UpperLetter(c) != UpperLetter(prefix[i])) return false;
    }
    return true;
}

} // namespace

// Lays out one record in the order RecordSize walks (header, label without its NUL, the image path
// in NT form, then folder entries) and hands it to the engine in a single request with no reply.
VOLKIT_API uint8_t VolkitAddAutoVolumeEx(uint16_t DriveLetter, const uint16_t* AdditionalLetters,
                                         uint8_t AdditionalLetterCount, uint32_t MountFlags, uint32_t NumaNode,
                                         uint32_t Properties, uint64_t VolumeSize, uint32_t FileSystem,
                                         const char* Label, const char16_t* ImagePath,
                                         const char16_t* const* InitialFolders, uint32_t FolderCount,
                                         uint32_t AutoflushFlags, uint32_t AutoflushPeriod) {
    // A count without its array is refused, and so are more additional letters than the header's
    // array holds.
    if ((FolderCount && !InitialFolders) || (AdditionalLetterCount && !AdditionalLetters) ||
        AdditionalLetterCount > MEMV_MAX_ADDITIONAL_LETTERS)
        return InvalidParameter();
    // Each entry takes a 2-byte length word plus two bytes per character: "\Tmp" adds 10. The sum
    // is kept in 64 bits so that it can be checked against FoldersLength's u32 before the cast.
    uint64_t foldersLength = 0;
    for (uint32_t i = 0; i < FolderCount; i++) {
        if (!ValidFolder(InitialFolders[i])) return InvalidParameter();
        foldersLength += Length16(InitialFolders[i]) * 2 + 2;
    }
    // The label is stored without its NUL; 0xFFFF is the most the u16 LabelLength can hold.
    size_t labelLength = Label ? std::strlen(Label) : 0;
    if (foldersLength > 0xFFFFFFFFull || labelLength > 0xFFFF) return InvalidParameter();
    HeapString ntPath;
    // A null ImagePath skips the conversion; a failed conversion answers 0 without setting an
    // error here.
    if (ImagePath && !NtPathOf(ImagePath, ntPath.Out())) return 0;
    size_t pathBytes = ntPath.Bytes();
    if (pathBytes > 0xFFFF) return InvalidParameter();
    RequestBlock record(sizeof(AutoVolumeRecord) + labelLength + pathBytes + foldersLength);
    if (!record) return 0;
    // Zero-initialized, so the unused additional-letter slots and any other field not set below go
    // to the engine as zeros.
    AutoVolumeRecord header{};
    header.DriveLetter = DriveLetter;
    header.MountFlags = MountFlags;
    header.NumaNodeIndex = NumaNode;
    header.Properties = Properties;
    header.VolumeSize = VolumeSize;
    header.FileSystem = FileSystem;
    header.LabelLength = (uint16_t)labelLength;
    header.PathLength = (uint16_t)pathBytes;
    header.FoldersLength = (uint32_t)foldersLength;
    header.AutoflushFlags = AutoflushFlags;
    header.AutoflushPeriod = AutoflushPeriod;
    header.AdditionalLetterCount = AdditionalLetterCount;
    for (uint8_t i = 0; i < AdditionalLetterCount; i++) header.AdditionalLetters[i] = AdditionalLetters[i];
    uint8_t* at = record.Data();
    std::memcpy(at, &header, sizeof(header));
    at += sizeof(header);
    if (labelLength) std::memcpy(at, Label, labelLength);
    at += labelLength;
    if (pathBytes) std::memcpy(at, ntPath.Text(), pathBytes);
    at += pathBytes;
    for (uint32_t i = 0; i < FolderCount; i++) {
        // This cast is exact because ValidFolder capped each folder at 0x7FFF characters.
        uint16_t bytes = (uint16_t)(Length16(InitialFolders[i]) * 2);
        std::memcpy(at, &bytes, 2);
        std::memcpy(at + 2, InitialFolders[i], bytes);
        at += 2 + bytes;
    }
    return SendRequest(IOCTL_MEMV_ADD_AUTO_VOLUME, record.Data(), record.Size(), nullptr, 0) ? 1 : 0;
}

VOLKIT_API uint8_t VolkitAddAutoVolume(uint16_t DriveLetter, uint32_t MountFlags, uint32_t Properties,
                                       uint64_t VolumeSize, uint32_t FileSystem, const char* Label,
                                       const char16_t* ImagePath) {
    // The short form stores no additional letters, NUMA node 0, no initial folders and autoflush
    // flags and period of 0.
    return VolkitAddAutoVolumeEx(DriveLetter, nullptr, 0, MountFlags, 0, Properties, VolumeSize, FileSystem, Label,
                                 ImagePath, nullptr, 0, 0, 0);
}

VOLKIT_API uint8_t VolkitDeleteAutoVolume(uint16_t DriveLetter) {
    // The letter itself is the whole 2-byte request.
    return SendRequest(IOCTL_MEMV_DELETE_AUTO_VOLUME, &DriveLetter, sizeof(DriveLetter), nullptr, 0) ? 1 : 0;
}

VOLKIT_API uint8_t VolkitDeleteAllAutoVolumes(void) {
    return SendRequest(IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES, nullptr, 0, nullptr, 0) ? 1 : 0;
}

// A record added between the size probe and the read makes the read too small: the list is then read anew,
// a few times at most. A record deleted between makes the reply shorter than the probe: the count and the
// records are those of the reply.
VOLKIT_API uint8_t VolkitGetAutoVolumes(AutoVolumeRecord** Block, uint32_t* Count) {
    if (!Block || !Count) return InvalidParameter();
    // Only an insufficient-buffer failure of the read repeats the loop, and attempts 0 to 3 allow
    // four reads in all.
    for (int attempt = 0;; attempt++) {
        DWORD needed = 0;
        // The probe passes no output buffer; needed receives the reply size the engine reports,
        // and a size below 4 bytes cannot even hold the count.
        if (!SendRequest(IOCTL_MEMV_GET_AUTO_VOLUMES, nullptr, 0, nullptr, 0, &needed)) return 0;
        if (needed < sizeof(uint32_t)) {
            SetLastError(ERROR_INVALID_DATA);
            return 0;
        }
        auto* block = static_cast<uint8_t*>(HeapBlock(needed));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        DWORD returned = 0;
        if (!SendRequest(IOCTL_MEMV_GET_AUTO_VOLUMES, nullptr, 0, block, needed, &returned)) {
            FreeBlock(block);
            // Any error other than a too-small buffer ends the call with that error left in place.
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
            if (attempt == 3) return 0;
            continue;
        }
        uint32_t count = 0;
        if (returned >= sizeof(count)) std::memcpy(&count, block, sizeof(count));
        // The records the count names must lie within the reply.
        size_t at = sizeof(count);
        // Each header named by the count must fit in what remains of the reply. SIZE_MAX marks a
        // cut-off header so that the check below fails. Example: a count of 2 with one whole
        // record leaves too few bytes for the second header.
        for (uint32_t i = 0; i < count && at <= returned; i++) {
            if (returned - at < sizeof(AutoVolumeRecord)) {
                at = SIZE_MAX;
                break;
            }
            at += RecordSize(Header(reinterpret_cast<const AutoVolumeRecord*>(block + at)));
        }
        if (returned < sizeof(count) || returned > needed || at > returned) {
            FreeBlock(block);
            SetLastError(ERROR_INVALID_DATA);
            return 0;
        }
        // The count word is dropped, so the block handed out starts at the first record. The
        // regions overlap, hence memmove. The bytes from the end of the moved data up to needed
        // are zeroed.
        std::memmove(block, block + sizeof(count), returned - sizeof(count));
        std::memset(block + returned - sizeof(count), 0, needed - (returned - sizeof(count)));
        *Count = count;
        *Block = reinterpret_cast<AutoVolumeRecord*>(block);
        return 1;
    }
}

VOLKIT_API uint32_t VolkitGetAutoVolumeSize(AutoVolumeRecord* Record) {
    // On null this answers the size 0, with ERROR_INVALID_PARAMETER as the last error.
    if (!Record) return InvalidParameter();
    return (uint32_t)RecordSize(Header(Record));
}

VOLKIT_API AutoVolumeRecord* VolkitGetNextAutoVolume(AutoVolumeRecord* Record) {
    if (!Record) {
        InvalidParameter();
        return nullptr;
    }
    // Only adds this record's size; the caller bounds the walk with the Count from
    // VolkitGetAutoVolumes.
    return reinterpret_cast<AutoVolumeRecord*>(reinterpret_cast<uint8_t*>(Record) + RecordSize(Header(Record)));
}

VOLKIT_API char* VolkitGetAutoVolumeLabel(AutoVolumeRecord* Record) {
    if (!Record) {
        InvalidParameter();
        return nullptr;
    }
    AutoVolumeRecord header = Header(Record);
    // One byte is allocated beyond the label's length. The block comes from the process heap and
    // is freed with VolkitFree.
    auto* label = static_cast<char*>(HeapBlock(header.LabelLength + 1u));
    if (label) std::memcpy(label, reinterpret_cast<uint8_t*>(Record) + sizeof(header), header.LabelLength);
    return label;
}

VOLKIT_API char16_t* VolkitGetAutoVolumeImagePath(AutoVolumeRecord* Record) {
    if (!Record) {
        InvalidParameter();
        return nullptr;
    }
    AutoVolumeRecord header = Header(Record);
    // A record stored without an image path answers null with ERROR_INVALID_PARAMETER.
    if (header.PathLength == 0) {
        InvalidParameter();
        return nullptr;
    }
    const uint8_t* path = reinterpret_cast<uint8_t*>(Record) + sizeof(header) + header.LabelLength;
    // An odd trailing byte is dropped so that only whole characters are copied.
    size_t bytes = header.PathLength & ~1u;
    size_t skip = 0;
    if (bytes >= 24 && StartsWithIgnoringCase(path, bytes, u"\\DosDevices\\"))
        skip = 24;
    else if (bytes >= 8 && StartsWithIgnoringCase(path, bytes, u"\\??\\"))
        skip = 8;
    // Room for the whole stored path plus two bytes; the prefix that was skipped leaves more spare
    // room.
    auto* out = static_cast<char16_t*>(HeapBlock(header.PathLength + 2u));
    if (!out) return nullptr;
    std::memcpy(out, path + skip, bytes - skip);
    if (IsCharAlphaW(out[0])) out[0] = UpperLetter(out[0]);
    return out;
}

// The entries are walked within FoldersLength only: an entry that would reach beyond it ends the walk, and
// only whole entries count.
VOLKIT_API uint8_t VolkitGetInitialFolders(AutoVolumeRecord* Record, char16_t*** Folders, uint32_t* Count) {
    // Once the arguments are valid, the outputs are cleared first; a record without folders then
    // succeeds with a null array and a count of 0.
    if (!Record || !Folders || !Count) return InvalidParameter();
    AutoVolumeRecord header = Header(Record);
    *Folders = nullptr;
    *Count = 0;
    if (header.FoldersLength == 0) return 1;
    const uint8_t* entries =
        reinterpret_cast<uint8_t*>(Record) + sizeof(header) + header.LabelLength + header.PathLength;
    uint32_t count = 0;
    // The first pass only counts whole entries. Example: with FoldersLength 10, a length word of 8
    // gives one entry, while a length word of 12 (2 + 12 > 10) ends the walk with none.
    for (uint64_t at = 0; at + 2 <= header.FoldersLength;) {
        uint16_t bytes;
        std::memcpy(&bytes, entries + at, 2);
        if (at + 2 + bytes > header.FoldersLength) break;
        at += 2 + bytes;
        count++;
    }
    // A single block holds the pointer array and then a copy region of FoldersLength + 2 bytes.
    // Each string sits at its entry's own offset, and the extra 2 bytes give the last string room
    // for its NUL.
    auto* block = static_cast<uint8_t*>(HeapBlock((size_t)count * sizeof(char16_t*) + header.FoldersLength + 2));
    if (!block) return 0;
    auto** array = reinterpret_cast<char16_t**>(block);
    uint8_t* strings = block + (size_t)count * sizeof(char16_t*);
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t bytes;
        std::memcpy(&bytes, entries + at, 2);
        // Each string takes its entry's room: the characters, then a NUL where the next length word was.
        uint8_t* text = strings + at;
        // An odd byte length is rounded down to whole characters.
        std::memcpy(text, entries + at + 2, bytes & ~1u);
        std::memset(text + (bytes & ~1u), 0, 2);
        // The pointers point into the same block as the array, so freeing *Folders with VolkitFree
        // releases the strings too.
        array[i] = reinterpret_cast<char16_t*>(text);
        at += 2 + bytes;
    }
    *Folders = array;
    *Count = count;
    return 1;
}
