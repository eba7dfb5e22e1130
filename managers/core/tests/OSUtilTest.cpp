// The operating-system utilities against the running machine: a RAM disk's space and the letters it
// takes, the user's and the machine's names and folders, the locale's week, icon sizes, environment
// references, writable folders and file times, each as the machine answers them.
#include "VolkitTestSupport.h"

#include <core/OSUtil.h>
#include <core/PlatformOSUtil.h>
#include <core/UserVolume.h>

#include <winternl.h>

#include <sys/time.h>
#include <fstream>

namespace {

class OSUtil : public VolkitTest {
protected:
    void SetUp() override {
        VolkitTest::SetUp();
        InApp([] { ASSERT_EQ(VolkitInitialize(RecordEvent), 1); });
    }
    fs::path Profile() const { return fs::path(sim::HostDriveFolder('C')) / "Users" / "alice"; }
};

void SetNumber(HKEY root, const char16_t* subKey, const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof(value)), ERROR_SUCCESS);
    RegCloseKey(key);
}
void SetText(HKEY root, const char16_t* subKey, const char16_t* name, const char16_t* text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)text,
                             (DWORD)((std::char_traits<char16_t>::length(text) + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The space the file-system stand-in gives for the volume of a root folder (FileFsSizeInformation).
void VolumeSizes(const char16_t* root, uint64_t* total, uint64_t* available) {
    HANDLE volume = CreateFileW(root, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
    FILE_FS_SIZE_INFORMATION size{};
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(NtQueryVolumeInformationFile(volume, &iosb, &size, sizeof(size), FileFsSizeInformation), STATUS_SUCCESS);
    CloseHandle(volume);
    uint64_t unit = (uint64_t)size.SectorsPerAllocationUnit * size.BytesPerSector;
    *total = (uint64_t)size.TotalAllocationUnits.QuadPart * unit;
    *available = (uint64_t)size.AvailableAllocationUnits.QuadPart * unit;
}

// A RAM disk's root has the space its file system counts, and its letter is no longer free; a missing
// drive answers False and leaves the outputs alone.
TEST_F(OSUtil, ARamDisksSpaceAndTheLettersItTakes) {
    InApp([] {
        TOSUtil& os = OSUtilInstance();
        std::set<char> before = GetFreeDriveLetters();
        EXPECT_TRUE(before.count('R'));
        EXPECT_FALSE(before.count('C')) << "the system drive";
        EXPECT_TRUE(before.count('A') && before.count('B')) << "A and B are letters like any other";
        int64_t free = -1, total = -1;
        EXPECT_FALSE(os.GetDiskSpace("R:\\", free, total));
        EXPECT_EQ(free, -1);
        EXPECT_EQ(total, -1);

        for (TFileSystem system : {fsFAT, fsExFAT}) {
            SCOPED_TRACE((int)system);
            TLogonVolume disk;
            disk.SetLetter('R');
            disk.Size = 32 * MiB;
            disk.FileSystem = system;
            disk.Folders = {"Temp"};
            disk.Mount();
            ASSERT_TRUE(disk.Mounted);
            std::set<char> after = GetFreeDriveLetters();
            EXPECT_FALSE(after.count('R'));
            before.erase('R');
            EXPECT_EQ(after, before) << "only R was taken";
            before.insert('R');

            uint64_t volumeTotal = 0, volumeAvailable = 0;
            VolumeSizes(u"R:\\", &volumeTotal, &volumeAvailable);
            ASSERT_TRUE(os.GetDiskSpace("R:\\", free, total));
            EXPECT_EQ((uint64_t)total, volumeTotal);
            EXPECT_EQ((uint64_t)free, volumeAvailable);
            EXPECT_GT(total, (int64_t)(30 * MiB));
            EXPECT_LE(total, (int64_t)(32 * MiB));
            EXPECT_LT(free, total);
            int64_t folderFree = 0, folderTotal = 0;
            ASSERT_TRUE(os.GetDiskSpace("R:\\Temp", folderFree, folderTotal)) << "a folder of the disk";
            EXPECT_EQ(folderTotal, total);
            disk.Unmount(true);
            EXPECT_EQ(GetFreeDriveLetters(), before);
        }
    });
}

// Who and where: the machine's names for the user and the computer, the data folders (made when
// missing, without a trailing backslash) and the product's folder below the all-users one.
TEST_F(OSUtil, NamesAndDataFoldersAreTheMachines) {
    InApp([this] {
        TOSUtil& os = OSUtilInstance();
        EXPECT_EQ(os.GetUserName(), "alice");
        EXPECT_EQ(os.GetComputerName(), "WORKSTATION");
        EXPECT_FALSE(fs::exists(Profile() / "AppData"));
        EXPECT_EQ(os.GetUserDataDir(), "C:\\Users\\alice\\AppData\\Roaming");
        EXPECT_TRUE(fs::is_directory(Profile() / "AppData" / "Roaming"));
        EXPECT_EQ(os.GetCommonDataDir(), "C:\\ProgramData");
        EXPECT_EQ(os.GetCommonAppFolder("Quillbarrow", "RAM Disk"), "C:\\ProgramData\\Quillbarrow\\RAM Disk");
        EXPECT_EQ(os.GetCommonAppFolder("", "RAM Disk"), "C:\\ProgramData\\RAM Disk");
        EXPECT_EQ(os.GetCommonAppFolder("", ""), "C:\\ProgramData");
    });
    AsProgram(kAdmin, [] { EXPECT_EQ(OSUtilInstance().GetUserName(), "ann"); });
}

// The week starts on the locale's day (Sunday for English (United States)) or the user's own choice;
// icons follow the user's display resolution.
TEST_F(OSUtil, TheWeekAndTheIconsFollowTheUsersSettings) {
    InApp([] {
        TOSUtil& os = OSUtilInstance();
        EXPECT_EQ(os.GetFirstDayOfWeek(), 7);
        EXPECT_EQ(os.GetSmallIconSize().cx, 16);
        EXPECT_EQ(os.GetSmallIconSize().cy, 16);
        SetText(HKEY_CURRENT_USER, u"Control Panel\\International", u"Locale", u"00000407");
        EXPECT_EQ(os.GetFirstDayOfWeek(), 1) << "German: Monday";
        SetText(HKEY_CURRENT_USER, u"Control Panel\\International", u"iFirstDayOfWeek", u"4");
        EXPECT_EQ(os.GetFirstDayOfWeek(), 5) << "the user's Friday";
        SetNumber(HKEY_CURRENT_USER, u"Control Panel\\Desktop", u"LogPixels", 144);
        EXPECT_EQ(os.GetSmallIconSize().cx, 24);
        EXPECT_EQ(os.GetSmallIconSize().cy, 24);
    });
}

// References expand as the machine's environment says, also past 260 characters; text without any
// stays as it is.
TEST_F(OSUtil, EnvironmentReferencesExpand) {
    InApp([] {
        TOSUtil& os = OSUtilInstance();
        EXPECT_EQ(os.ExpandEnvVars("%APPDATA%\\Quillbarrow"), "C:\\Users\\alice\\AppData\\Roaming\\Quillbarrow");
        EXPECT_EQ(os.ExpandEnvVars("%NOPE%\\x"), "%NOPE%\\x");
        EXPECT_EQ(os.ExpandEnvVars(""), "");
        std::string many, expected;
        for (int i = 0; i < 30; i++) {
            many += "%USERPROFILE%;";
            expected += "C:\\Users\\alice;";
        }
        EXPECT_EQ(os.ExpandEnvVars(many), expected);
    });
}

// A folder is writable when a file can be made in it; the file does not stay.
TEST_F(OSUtil, WritableFoldersLeaveNoFileBehind) {
    InApp([this] {
        TOSUtil& os = OSUtilInstance();
        auto entries = [this] {
            size_t count = 0;
            for (auto it = fs::directory_iterator(Profile()); it != fs::directory_iterator(); ++it) count++;
            return count;
        };
        size_t before = entries();
        EXPECT_TRUE(os.IsFolderWritable("C:\\Users\\alice"));
        EXPECT_TRUE(os.IsFolderWritable("C:\\Users\\alice\\"));
        EXPECT_EQ(entries(), before);
        EXPECT_FALSE(os.IsFolderWritable("C:\\Windows")) << "the system's, not a user's";
        EXPECT_TRUE(os.IsFolderWritable("C:\\ProgramData")) << "what a user makes there is his to delete";
        EXPECT_FALSE(os.IsFolderWritable("C:\\Users\\alice\\missing"));
    });
}

// File times as local date-time values (days since 1899-12-30) and sizes; a missing file changes nothing.
TEST_F(OSUtil, FileTimesAreLocalDateTimes) {
    std::ofstream(Profile() / "data.bin") << std::string(1234, 'x');
    struct timeval times[2] = {{946684800, 0}, {946684800 + 43200, 500000}}; // 2000-01-01 12:00:00.5 UTC
    ASSERT_EQ(utimes((Profile() / "data.bin").c_str(), times), 0);
    InApp([] {
        TOSUtil& os = OSUtilInstance();
        TDateTime created = -1, modified = -1;
        int64_t size = -1;
        ASSERT_TRUE(os.GetFileInfo("C:\\Users\\alice\\data.bin", created, modified, size));
        EXPECT_DOUBLE_EQ(modified, 36526.5 + 0.5 / 86400);
        EXPECT_EQ(size, 1234);
        EXPECT_GT(created, 36526.0);
        EXPECT_EQ(GetFileSizeByName("C:\\Users\\alice\\data.bin"), 1234);
        created = modified = -1;
        size = -1;
        EXPECT_FALSE(os.GetFileInfo("C:\\Users\\alice\\none.bin", created, modified, size));
        EXPECT_EQ(created, -1);
        EXPECT_EQ(modified, -1);
        EXPECT_EQ(size, -1);
        EXPECT_EQ(GetFileSizeByName("C:\\Users\\alice\\none.bin"), 0);
    });
    // A machine two hours east of UTC.
    AsProgram(kAdmin, [] {
        SetNumber(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", u"ActiveTimeBias",
                  (DWORD)-120);
    });
    InApp([] {
        TDateTime created = 0, modified = 0;
        int64_t size = 0;
        ASSERT_TRUE(OSUtilInstance().GetFileInfo("C:\\Users\\alice\\data.bin", created, modified, size));
        EXPECT_DOUBLE_EQ(modified, 36526.5 + 2.0 / 24 + 0.5 / 86400);
    });
}

} // namespace
