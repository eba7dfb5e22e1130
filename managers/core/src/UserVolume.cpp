/*
 * Holds one disk's settings and drives the memory volume that carries them. Mount copies the
 * settings into MemoryVolume, creates and formats it, makes the configured folders and sets the
 * flush period. Mounted follows whether the engine holds the disk. A letter chosen while the disk
 * is mounted waits in NextLetter and is applied only when Unmount succeeds or Refresh finds no
 * memory volume at the letter. For a logon disk, Refresh also records a disk found at its letter
 * as mounted by another user.
 */
#include "core/UserVolume.h"

#include "core/Text.h"
#include "core/VolumeError.h"

#include <Volkit.h>
#include <windows.h>

#include <stdexcept>
#include <utility>

void TUserVolume::CreateVolume() {
    MemoryVolume.Letter = Letter;
    MemoryVolume.Size = Size;
    MemoryVolume.ImageFile = ImageFile;
    MemoryVolume.Removable = Removable;
    // The disk is created for all users whatever the object's own settings say.
    MemoryVolume.AllUsers = true;
    MemoryVolume.SessionLocal = SessionLocal;
    MemoryVolume.NumaNodeOnly = NumaNodeOnly;
    MemoryVolume.NumaNode = NumaNode;
    MemoryVolume.HddEmulation = HddEmulation;
    std::string label = MakeVolumeLabel(FileSystem, VolumeLabel);
    // Compression is only a format option here; it is passed along with the file system word and
    // label.
    uint32_t formatOptions = Compressed ? FORMAT_OPTION_COMPRESS : 0;
    MemoryVolume.CreateVolume(FileSystemWord(FileSystem, ClusterSize), formatOptions, label);
    try {
        MemoryVolume.SetProperties(SaveToImage);
    } catch (const EVolumeError&) {
        // The disk must not stay in the engine while this object calls it unmounted: it goes again, and
        // when it cannot, the object tells the truth.
        try {
            MemoryVolume.Unmount(true, false);
        } catch (const EVolumeError&) {
            // Leaving Mounted set means a later Unmount still tries to remove the disk the engine
            // kept.
            Mounted = true;
        }
        throw;
    }
    // Reached only when both the creation and the properties call succeeded.
    Mounted = true;
}

void TUserVolume::CreateFolders() const {
    for (const std::string& entry : Folders) {
        // For letter R and the entry " Data\Logs ", the path is "R:\Data\Logs".
        std::string path = std::string(1, Letter) + ":\\" + Trim(entry);
        // Each missing level in turn; a folder that cannot be made is skipped.
        for (size_t at = 3; at <= path.size(); at++) {
            if (at == path.size() || path[at] == '\\') {
                // The root alone, doubled backslashes and a trailing backslash would give an empty
                // level and are passed over. An empty entry makes nothing.
                if (at > 3 && path[at - 1] != '\\') CreateDirectoryW(Utf8ToUtf16(path.substr(0, at)).c_str(), nullptr);
            }
        }
    }
}

void TUserVolume::Mount() {
    CreateVolume();
    // A raw disk has no file system to hold folders.
    if (FileSystem != fsRAW) CreateFolders();
    // For example, 5 minutes gives 300 seconds, and 0 turns flushing off. MemoryVolume ignores the
    // call for a disk without an image.
    uint32_t seconds = AutoFlush && FlushMinutes != 0 ? FlushMinutes * 60 : 0;
    MemoryVolume.SetFlushState(seconds);
}

void TUserVolume::Unmount(bool Force) {
    if (!Mounted) return;
    MemoryVolume.Unmount(Force, GetWipeOnUnmount());
    // If the engine call throws, Mounted stays set and the pending letter is not taken.
    Mounted = false;
    TakeNextLetter();
}

void TUserVolume::Refresh() {
    // Widening through unsigned char keeps letters above 0x7F positive, as in Latin-1.
    if (VolkitIsMemoryVolume((char16_t)(unsigned char)Letter)) {
        MemoryVolume.OpenByLetter(Letter);
        Mounted = true;
    } else {
        Mounted = false;
        TakeNextLetter();
    }
}

void TUserVolume::SaveImage() {
    if (Mounted) MemoryVolume.SaveImage();
}

void TUserVolume::SaveImageAs(const std::string& FileName) {
    if (Mounted) MemoryVolume.SaveImageAs(FileName);
}

std::string TUserVolume::GetRootPath() const { return std::string(1, Letter) + ":\\"; }

std::string TUserVolume::GetLetterString() const { return std::string(1, Letter); }

bool TUserVolume::MatchesLetter(const std::string& Text) const {
    if (Text.empty()) throw std::out_of_range("letter text is empty");
    // Only the first character counts, compared uppercased. Empty text throws rather than matching
    // nothing.
    return UpperAscii(Text[0]) == ConfiguredLetter();
}

std::string TUserVolume::GetFileSystemName() const {
    const std::u16string root = Utf8ToUtf16(GetRootPath());
    char16_t name[MAX_PATH + 1] = {};
    // A drive without its medium fails the call rather than asking the user.
    const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS);
    // Fills only the file system name. The previous error mode is restored before the result is
    // read.
    const BOOL known = GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1);
    SetErrorMode(mode);
    return known ? Utf16ToUtf8(name) : std::string();
}

void TUserVolume::SetLetter(char NewLetter) {
    const char letter = UpperAscii(NewLetter);
    // A mounted disk keeps its current letter until it is unmounted. Setting the same letter
    // again, or any letter while unmounted, drops a pending one.
    if (Mounted && letter != Letter) {
        NextLetter = letter;
        return;
    }
    Letter = letter;
    NextLetter = 0;
}

void TUserVolume::TakeNextLetter() {
    // The pending letter is cleared as it is taken, so it applies once.
    if (NextLetter) Letter = std::exchange(NextLetter, 0);
}

void TLogonVolume::Refresh() {
    TUserVolume::Refresh();
    // Mounted here only says that a memory volume already sits at the letter, which is not one
    // this object mounted.
    MountedByOtherUser = Mounted;
}
