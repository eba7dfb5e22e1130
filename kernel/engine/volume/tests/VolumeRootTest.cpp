// The root of a volume's file system: initial folders made below it, checked by the file systems' own
// tools on the volume's bytes, the folder paths that are refused before anything is opened, and which
// file systems get a compressed root.
#include "VolumeTestSupport.h"

#include "CheckerTools.h"
#include "FormatStore.h"
#include "InitialFolderRules.h"
#include "InitialFolders.h"
#include "RootCompression.h"
#include "VolumeCopy.h"
#include "VolumeControl.h"

#include <cstdio>
#include <fstream>

namespace {

UNICODE_STRING Counted(const std::u16string& text) {
    return {(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<PWCHAR>(text.c_str())};
}

class VolumeRoot : public VolumeTest {
protected:
    // A RAM volume whose store holds a fresh file system, not yet mounted.
    VolumeObject* CreateFormattedVolume(ULONGLONG size, ULONG fileSystem) {
        VolumeObject* volume = CreateRamVolume(size);
        if (volume) {
            EXPECT_EQ(FormatStore(volume->Store, 0, fileSystem, "ROOT", 0, 0), STATUS_SUCCESS);
        }
        return volume;
    }

    // The volume's bytes in a host file, read through its device once the file system has written out what
    // it holds.
    std::string CopyOut(VolumeObject* volume, ULONGLONG size) {
        std::string file = scratch_.File("volume.img");
        HANDLE handle = nullptr;
        EXPECT_EQ(OpenDevice(DeviceName(volume), GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(NtFlushBuffersFile(handle, &iosb), STATUS_SUCCESS);
        FILE* out = std::fopen(file.c_str(), "wb");
        std::string error;
        EXPECT_TRUE(engineclient::CopyVolume(handle, size, out, &error)) << error;
        std::fclose(out);
        NtClose(handle);
        return file;
    }

    TemporaryFolder scratch_;
};

// The folder rule shared with user-mode programs, and the engine's answer to what it refuses: nothing is
// opened, so no file system is even mounted on the volume.
TEST_F(VolumeRoot, FolderPathsTheRuleRefusesOpenNothing) {
    struct Case {
        const char* Name;
        std::u16string Folder;
        bool Valid;
    };
    const Case cases[] = {
        {"one level", u"\\a", true},
        {"three levels", u"\\a\\b\\c", true},
        {"blanks and dots inside names", u"\\My Folder\\v1.2", true},
        {"characters beyond ASCII", u"\\\u00e9t\u00e9", true},
        {"a component of 255 characters", u"\\" + std::u16string(255, u'x'), true},
        {"empty", u"", false},
        {"no leading backslash", u"a\\b", false},
        {"the root alone", u"\\", false},
        {"a doubled leading backslash", u"\\\\a", false},
        {"an empty component", u"\\a\\\\b", false},
        {"a trailing backslash", u"\\a\\", false},
        {"a parent component", u"\\a\\..\\b", false},
        {"a parent component at the end", u"\\a\\..", false},
        {"a current component", u"\\.\\a", false},
        {"a stream name", u"\\a:stream", false},
        {"a forward slash", u"\\a/b", false},
        {"a wildcard", u"\\a*", false},
        {"a control character", u"\\a\x01", false},
        {"a component of 256 characters", u"\\" + std::u16string(256, u'x'), false},
    };
    VolumeObject* volume = CreateFormattedVolume(16 * MiB, FILE_SYSTEM_FAT);
    ASSERT_NE(volume, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(IsInitialFolderValid(c.Folder.data(), c.Folder.size()), c.Valid);
        if (c.Valid) continue;
        UNICODE_STRING folder = Counted(c.Folder);
        EXPECT_EQ(CreateInitialFolders(&volume->DeviceName->String, &folder), STATUS_OBJECT_NAME_INVALID);
        EXPECT_FALSE(IsFileSystemMounted(volume->Device)) << "the volume was opened";
    }
}

struct FolderCase {
    const char* Name;
    ULONGLONG Size;
    ULONG FileSystem;
    const char* Checker; // run on the copied bytes; exit 0 expected
    const char* Lister;  // lists a folder of the copied bytes: FILE, then the folder
};

const FolderCase kFolderCases[] = {
    {"Fat", 16 * MiB, FILE_SYSTEM_FAT, "fsck.fat -n", "mdir -b -i %s ::/%s"},
    {"Fat32", 64 * MiB, FILE_SYSTEM_FAT32 | (9u << FILE_SYSTEM_CLUSTER_SHIFT), "fsck.fat -n", "mdir -b -i %s ::/%s"},
    // fls takes no path: the whole tree with full paths, so each level shows under its parent.
    {"ExFat", 16 * MiB, FILE_SYSTEM_EXFAT, "fsck.exfat -n", "fls -r -p %s %.0s"},
    {"Ntfs", 16 * MiB, FILE_SYSTEM_NTFS, "ntfsfix -n", "ntfsls %s -p /%s"},
};

class InitialFolders : public VolumeRoot, public ::testing::WithParamInterface<FolderCase> {};

std::string Listing(const char* lister, const std::string& file, const std::string& folder) {
    char command[512];
    std::snprintf(command, sizeof(command), lister, Quote(file).c_str(), folder.c_str());
    CommandResult listed = RunCommand(command);
    EXPECT_EQ(listed.ExitCode, 0) << command << "\n" << listed.Output;
    return listed.Output;
}

// "\alpha\beta\gamma" on an empty volume makes all three levels; asked again, and with a sibling below
// "\alpha", the levels that exist are kept. The file system's checker accepts the result and its
// lister shows each level.
TEST_P(InitialFolders, EveryLevelIsMadeAndKept) {
    RequireCheckers();
    const FolderCase& c = GetParam();
    VolumeObject* volume = CreateFormattedVolume(c.Size, c.FileSystem);
    ASSERT_NE(volume, nullptr);
    PCUNICODE_STRING root = &volume->DeviceName->String;
    const std::u16string deepPath = u"\\alpha\\beta\\gamma", siblingPath = u"\\alpha\\delta";
    UNICODE_STRING deep = Counted(deepPath), sibling = Counted(siblingPath);
    ASSERT_EQ(CreateInitialFolders(root, &deep), STATUS_SUCCESS);
    EXPECT_EQ(CreateInitialFolders(root, &deep), STATUS_SUCCESS) << "a folder that exists counts as made";
    EXPECT_EQ(CreateInitialFolders(root, &sibling), STATUS_SUCCESS);

    std::string file = CopyOut(volume, c.Size);
    CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(file));
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    std::string top = Listing(c.Lister, file, ""), alpha = Listing(c.Lister, file, "alpha"),
                beta = Listing(c.Lister, file, "alpha/beta");
    EXPECT_NE(top.find("alpha"), std::string::npos) << top;
    EXPECT_NE(alpha.find("beta"), std::string::npos) << alpha;
    EXPECT_NE(alpha.find("delta"), std::string::npos) << alpha;
    EXPECT_NE(beta.find("gamma"), std::string::npos) << beta;
    if (std::string(c.Lister).rfind("fls", 0) == 0) {
        EXPECT_NE(top.find("alpha/beta/gamma"), std::string::npos) << top;
        EXPECT_NE(top.find("alpha/delta"), std::string::npos) << top;
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, InitialFolders, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Which FileSystem words get a compressed root: NTFS whose clusters NTFS can compress (4 KiB at most).
TEST(RootCompressionGate, OnlyNtfsWithSmallClusters) {
    struct Case {
        const char* Name;
        ULONG FileSystem;
        BOOLEAN Compresses;
    };
    const Case cases[] = {
        {"NTFS, default clusters", FILE_SYSTEM_NTFS, TRUE},
        {"NTFS, 512-byte clusters", FILE_SYSTEM_NTFS | (9u << FILE_SYSTEM_CLUSTER_SHIFT), TRUE},
        {"NTFS, 4 KiB clusters", FILE_SYSTEM_NTFS | (12u << FILE_SYSTEM_CLUSTER_SHIFT), TRUE},
        {"NTFS, 8 KiB clusters", FILE_SYSTEM_NTFS | (13u << FILE_SYSTEM_CLUSTER_SHIFT), FALSE},
        {"NTFS, 64 KiB clusters", FILE_SYSTEM_NTFS | (16u << FILE_SYSTEM_CLUSTER_SHIFT), FALSE},
        {"FAT", FILE_SYSTEM_FAT, FALSE},
        {"FAT32", FILE_SYSTEM_FAT32, FALSE},
        {"exFAT", FILE_SYSTEM_EXFAT, FALSE},
        {"none", FILE_SYSTEM_NONE, FALSE},
    };
    for (const Case& c : cases) EXPECT_EQ(RootCompressionApplies(c.FileSystem), c.Compresses) << c.Name;
}

} // namespace
