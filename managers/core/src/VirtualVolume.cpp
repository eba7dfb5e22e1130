/*
 * Wraps one engine volume, whose handle lives in Result. Creation checks the letter, calls the
 * engine and keeps its result. AttachAndLink then turns a bad status into an error, marks the
 * volume mounted and links the drive letter, removing the volume again if the link fails.
 * TMemoryVolume creates RAM volumes, empty or loaded from an image, and TDiskVolume mounts an
 * image file. Engine failures become EVolumeError, with the engine's error code when there is one.
 */
#include "core/VirtualVolume.h"

#include "core/OSUtil.h"
#include "core/Text.h"
#include "core/VolumeError.h"

#include <Volkit.h>

namespace {

// The 8-bit letter widened as Latin-1 is a Unicode letter (general category Lu, Ll, Lt, Lm or Lo).
bool IsUnicodeLetter(char letter) {
    unsigned char c = (unsigned char)letter;
    // Beyond ASCII, this accepts the Latin-1 letters ª, µ, º and 0xC0–0xFF except × and ÷.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
           (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

char16_t Wide(char letter) { return (char16_t)(unsigned char)letter; }

// The position of each text is the engine's image status value.
const char* const kImageStatusTexts[] = {
    "Image load succeeded",
    "Image signature is invalid",
    "Incorrect block size detected",
    "Image header is corrupted or not accessible",
    "Version of the image file does not match current kernel",
    "Key or password is invalid",
    "Unknown algorithm detected",
    "Image file could not be opened",
    "Image was not formatted",
    "Image is too big for the operation",
    "Unknown reason",
};

} // namespace

std::string ImageStatusText(uint32_t ImageStatus) {
    // A status past the table is shown as hexadecimal.
    if (ImageStatus < sizeof(kImageStatusTexts) / sizeof(kImageStatusTexts[0])) return kImageStatusTexts[ImageStatus];
    return HexField8(ImageStatus);
}

void TVirtualVolume::CheckLetter() const {
    if (!IsUnicodeLetter(Letter)) throw EVolumeError::Create("Incorrect letter character");
    // A letter already used by any drive is refused before the engine is asked to create anything.
    if (VolkitIsLetterUsed(Wide(Letter))) {
        throw EVolumeError::CreateFmt("Letter " + std::string(1, Letter) + " is already in use");
    }
}

void TVirtualVolume::CheckStatus() const {
    // Both zero means success, and nothing is thrown.
    if (Result.NtStatus == 0 && Result.ImageStatus == 0) return;
    // A status text about a file names the image; the image's own status is told only for a disk with one.
    std::vector<std::string> inserts;
    if (!ImageFile.empty()) inserts.push_back(ImageFile);
    const std::string text = NtStatusMessage(Result.NtStatus, inserts);
    // The system's text keeps its inner line breaks, not the one it ends with.
    std::string status = "NT error code = " + HexField8(Result.NtStatus);
    if (!text.empty()) status += ": " + text;
    while (!status.empty() && (unsigned char)status.back() <= ' ') status.pop_back();
    if (status.back() != '.') status += '.';
    if (ImageFile.empty()) throw EVolumeError::CreateFmt(status);
    // What the engine found wrong with the image is what the user can act on: it comes first, and the
    // system's text, written for files in general, follows as the detail. An image read without fault is
    // told after the engine's reason.
    const bool known = Result.ImageStatus < sizeof(kImageStatusTexts) / sizeof(kImageStatusTexts[0]);
    // A known status is given by its text alone; an unknown one reads "Image status = " and the
    // hexadecimal value.
    const std::string image =
        (known ? std::string() : std::string("Image status = ")) + ImageStatusText(Result.ImageStatus) + ".";
    // Case one: the image status is success, so the NT status caused the failure and comes first.
    if (Result.ImageStatus == 0) throw EVolumeError::CreateFmt(status + "\r\n\r\n" + image);
    // Case two: only the image status failed.
    if (Result.NtStatus == 0) throw EVolumeError::CreateFmt(image);
    // Case three: both failed, and the image status is told first.
    throw EVolumeError::CreateFmt(image + "\r\n\r\n" + status);
}

void TVirtualVolume::CreateLink() {
    if (!VolkitCreateLink(Result.VolumeHandle, 1, Wide(Letter), SessionLocal)) {
        throw EVolumeError::Create("Link creation failed");
    }
}

uint32_t TVirtualVolume::GetFlags() const {
    uint32_t flags = 0;
    if (Removable) flags |= MEMV_MOUNT_REMOVABLE;
    if (AllUsers) flags |= MEMV_MOUNT_ALL_USERS;
    if (HddEmulation) {
        flags |= MEMV_MOUNT_DISK_MODE | MEMV_MOUNT_STRIP_EXTRA_LETTERS | MEMV_MOUNT_DISK_HIDDEN |
                 MEMV_MOUNT_DISK_SILENT_INSTALL;
        if (ImageFile.empty()) flags |= MEMV_MOUNT_DISK_INITIALIZE;
    }
    // The NUMA restriction is only asked for on Windows 8 or later, as is a nonzero node below.
    if (NumaNodeOnly && IsWindows8OrLater()) flags |= MEMV_MOUNT_NUMA_NODE_ONLY;
    return flags;
}

uint32_t TVirtualVolume::GetNumaNode() const { return IsWindows8OrLater() ? NumaNode : 0; }

void TVirtualVolume::Unmount(bool Force, bool Wipe) {
    if (!Mounted) return;
    if (!VolkitUnmountEx(Result.VolumeHandle, Force, Wipe)) throw EVolumeError::Create("Unmounting volume failed");
    // Mounted is cleared only after the engine confirms the unmount.
    ClearHandle();
    Mounted = false;
}

void TVirtualVolume::OpenByLetter(char DriveLetter) {
    // On failure, the handle and the mounted state keep their previous values.
    uint64_t handle = Result.VolumeHandle;
    if (!VolkitFindVolumeByLetter(Wide(DriveLetter), &handle)) {
        throw EVolumeError::Create("Error reading volume info by letter");
    }
    Result.VolumeHandle = handle;
    Mounted = true;
}

void TVirtualVolume::SaveImageAs(const std::string& FileName) {
    if (!Mounted) return;
    if (FileName.empty()) {
        // An empty name saves to the disk's own image and writes only changed blocks.
        if (!VolkitSaveImage(Result.VolumeHandle, SAVE_FLAG_FLUSH_FILE_SYSTEM | SAVE_FLAG_CHANGED_BLOCKS)) {
            throw EVolumeError::Create("Saving image failed");
        }
        return;
    }
    if (!VolkitSaveImageEx(Result.VolumeHandle, SAVE_FLAG_FLUSH_FILE_SYSTEM, Utf8ToUtf16(FileName).c_str())) {
        throw EVolumeError::Create("Saving image to " + FileName + " failed");
    }
}

void TVirtualVolume::SetProperties(bool SaveOnShutdown) {
    // Save-on-shutdown is set in the first call and cleared in the second; other properties are
    // left alone.
    uint8_t done = SaveOnShutdown ? VolkitSetProperties(Result.VolumeHandle, VOLUME_PROPERTY_SAVE_ON_SHUTDOWN, 0)
                                  : VolkitSetProperties(Result.VolumeHandle, 0, VOLUME_PROPERTY_SAVE_ON_SHUTDOWN);
    if (!done) throw EVolumeError::Create("Setting volume properties failed");
}

void TVirtualVolume::AttachAndLink() {
    CheckStatus();
    // Mounted is set before linking so that the Unmount in the handler acts on the new volume.
    Mounted = true;
    try {
        CreateLink();
    } catch (const EVolumeError&) {
        // The new volume goes again; when even that fails, its error is the one reported.
        Unmount(false, false);
        throw;
    }
}

void TMemoryVolume::CreateVolume(uint32_t FsCode, uint32_t Compress, const std::string& VolumeLabel) {
    CheckLetter();
    MountResult result{};
    uint8_t done;
    if (!ImageFile.empty()) {
        // Size, file system, compression and label come from the image, so zeros and null are
        // passed.
        done = VolkitCreateMemoryVolumeEx(0, Utf8ToUtf16(ImageFile).c_str(), GetFlags() | MEMV_MOUNT_MEMORY,
                                          GetNumaNode(), 0, 0, nullptr, &result);
    } else {
        done = VolkitCreateMemoryVolumeEx((uint64_t)Size, nullptr, GetFlags() | MEMV_MOUNT_MEMORY, GetNumaNode(),
                                          FsCode, Compress, VolumeLabel.c_str(), &result);
    }
    if (!done) throw EVolumeError::Create("Memory volume creation failed");
    // Result is replaced only after the engine succeeds.
    Result = result;
    AttachAndLink();
}

void TMemoryVolume::SetFlushState(uint32_t Seconds) {
    // Only a mounted disk with an image can be flushed; otherwise the call does nothing.
    if (!Mounted || ImageFile.empty()) return;
    if (!VolkitSetFlushState(Result.VolumeHandle, Seconds, SAVE_FLAG_FLUSH_FILE_SYSTEM | SAVE_FLAG_CHANGED_BLOCKS)) {
        throw EVolumeError::Create("Setting image flush state failed");
    }
    // The interval is recorded only after the engine accepts it.
    FlushInterval = Seconds;
}

void TDiskVolume::Mount() {
    CheckLetter();
    MountResult result{};
    // Only the common flags are used, without the memory flag that TMemoryVolume adds.
    if (!VolkitMountImage(Utf8ToUtf16(ImageFile).c_str(), GetFlags(), &result)) {
        throw EVolumeError::Create("Disk image mounting failed");
    }
    Result = result;
    AttachAndLink();
}
