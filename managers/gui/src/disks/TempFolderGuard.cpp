/*
 * Checks TEMP and TMP values against the RAM disks. The start-up warnings look only at each
 * value's first letter, through the letter test. The removal check compares ExtractFileDrive of
 * the disk's root with that of the stored values, and raises ENotPermitted on a match.
 */
#include "TempFolderGuard.h"

#include "MessageBoxes.h"
#include "NotPermitted.h"

#include "core/Lang.h"
#include "core/Text.h"
#include "core/UserVolume.h"
#include "core/UserVolumeList.h"

namespace {

std::string Translated(std::u16string_view text) { return Utf16ToUtf8(lang::Lang().Translate(text)); }

} // namespace

// Any character before a colon counts, so "C:\Data" gives "C:". For "\\srv\share\dir" the second
// delimiter from index 2 is at index 11, giving "\\srv\share". A relative path gives empty.
std::string ExtractFileDrive(const std::string& Path) {
    if (Path.size() >= 2 && Path[1] == ':') return Path.substr(0, 2);
    const bool network = Path.size() >= 2 && (Path[0] == '\\' || Path[0] == '/') && (Path[1] == '\\' || Path[1] == '/');
    if (!network) return {};
    // "\\server\share": up to the delimiter after the share, or the whole text.
    size_t delimiters = 0;
    for (size_t i = 2; i < Path.size(); i++) {
        if (Path[i] != '\\' && Path[i] != '/') continue;
        if (++delimiters == 2) return Path.substr(0, i);
    }
    return Path;
}

// An empty test falls back to IsMemoryVolume.
TTempFolderGuard::TTempFolderGuard(TIsMemoryLetter IsMemoryLetter)
    : FIsMemoryLetter(IsMemoryLetter ? std::move(IsMemoryLetter)
                                     : TIsMemoryLetter([](char letter) { return IsMemoryVolume(letter); })) {}

bool TTempFolderGuard::TempPointsToRamDisk(const std::string& Value) const {
    // Drive letters are the same in either case; the engine knows its volumes by the capital.
    return !Value.empty() && FIsMemoryLetter(UpperAscii(Value.front()));
}

bool TTempFolderGuard::TempPointsToRamDiskRoot(const std::string& Value) const {
    // "R:" and "R:\" count as a root; "R:\TEMP" does not.
    return TempPointsToRamDisk(Value) && (Value.back() == ':' || Value.back() == '\\');
}

void TTempFolderGuard::CheckTempVariables(bool LocalLinks, bool ShowRootWarning, const std::string& Temp,
                                          const std::string& Tmp) const {
    // Each warning goes through ShowWarningOnce, and both can come in one call.
    if (LocalLinks && (TempPointsToRamDisk(Tmp) || TempPointsToRamDisk(Temp)))
        ShowWarningOnce(Translated(
            u"The application has detected that you have the TMP/TEMP environment variables set to use a RAM disk. "
            u"In this case some installation programs may not work correctly. Please turn the 'Global drive letters "
            u"for RAM volumes' option on in the settings in order to fix this problem."));
    if (ShowRootWarning && (TempPointsToRamDiskRoot(Tmp) || TempPointsToRamDiskRoot(Temp)))
        ShowWarningOnce(Translated(
            u"The application has detected that you have the TMP/TEMP environment variables set to use the root of a "
            u"RAM disk. Some programs may not work correctly in this case. It is recommended to create a folder on "
            u"the RAM disk and then update the variables to point to that folder, e.g. R:\\TEMP."));
}

void TTempFolderGuard::CheckTempNotOnDisk(const TDismountable& Disk) {
    if (!Disk.IsMounted()) return;
    // A key that does not open reads as empty values. Their drive part is empty, so they never
    // match.
    CheckTempNotOnDisk(Disk, ReadUserTempVariables().value_or(TTempVariables{}));
}

void TTempFolderGuard::CheckTempNotOnDisk(const TDismountable& Disk, const TTempVariables& Stored) {
    if (!Disk.IsMounted()) return;
    const std::string drive = ExtractFileDrive(Disk.GetRootPath());
    // A root with no drive part, such as a relative path, is never refused.
    if (drive.empty()) return;
    if (SameText(drive, ExtractFileDrive(Stored.Temp)) || SameText(drive, ExtractFileDrive(Stored.Tmp)))
        throw ENotPermitted(
            Translated(u"Please revert the TEMP and TMP environment variables to their original paths before removing "
                       u"the RAM disk. Neglecting this step can lead to system instability and application errors due "
                       u"to invalid temporary file locations."));
}
