// The volume model against the running engine: a logon disk through its life, the letter checks before
// any request, detached objects that ask nothing, and stored boot disks written and read back, keeping
// what the model's fields cannot express.
#include "VolkitTestSupport.h"

#include <core/BootVolume.h>
#include <core/ImageCreator.h>
#include <core/OpenVolume.h>
#include <core/UserVolumeList.h>
#include <core/VolumeError.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class VolumeModel : public VolkitTest {
protected:
    void SetUp() override {
        VolkitTest::SetUp();
        InApp([] { ASSERT_EQ(VolkitInitialize(RecordEvent), 1); });
    }
    // Stored disks are the administrators'.
    void AsAdmin(const std::function<void()>& body) {
        InApp([] { VolkitInitialize(nullptr); });
        AsProgram(kAdmin, [&] {
            ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
            body();
            VolkitInitialize(nullptr);
        });
    }
};

std::string MessageOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const EVolumeError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST_F(VolumeModel, ALogonDiskThroughItsLife) {
    InApp([] {
        TLogonVolume disk;
        disk.SetLetter('r');
        disk.Size = 16 * MiB;
        disk.FileSystem = fsFAT;
        disk.VolumeLabel = "a:b";
        disk.Folders = {" Temp ", "Work\\Today"};
        disk.Mount();
        EXPECT_TRUE(disk.Mounted);
        EXPECT_NE(disk.GetHandle(), 0u);
        EXPECT_EQ(disk.GetRootPath(), "R:\\");
        EXPECT_TRUE(disk.MatchesLetter("r:"));
        EXPECT_THROW(disk.MatchesLetter(""), std::out_of_range);

        TOpenVolumeList open(ovfMemoryVolumes);
        ASSERT_EQ(open.Count(), 1u);
        EXPECT_EQ(open.GetItem(0).GetLetter(), 'R');
        EXPECT_EQ(TOpenVolumeList(ovfImageVolumes).Count(), 0u);
        // The folders were made, trimmed, with their parents: each is a folder, and so no file.
        for (const char16_t* folder : {u"R:\\Temp", u"R:\\Work", u"R:\\Work\\Today"}) {
            DWORD attributes = GetFileAttributesW(folder);
            EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << GetLastError();
            EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
            EXPECT_EQ(VolkitIsFileExists(folder), 0);
        }
        EXPECT_EQ(GetFileAttributesW(u"R:\\Nothing"), INVALID_FILE_ATTRIBUTES) << "the check can fail";

        // Another manager's disk of the same letter is found mounted by someone else.
        TUserVolumeList list;
        auto other = std::make_unique<TLogonVolume>();
        other->SetLetter('R');
        list.Add(std::move(other));
        list.MountLogonVolumes();
        EXPECT_TRUE(list.GetItem(0).MountedByOtherUser);
        EXPECT_EQ(list.MountedLogonCount(), 0);
        list.UnmountVolumes(vgAll);
        EXPECT_TRUE(VolkitIsMemoryVolume(u'R'));

        // A new letter waits for the unmount, and the disk answers to it alone from the start.
        disk.SetLetter('t');
        EXPECT_EQ(disk.GetRootPath(), "R:\\");
        EXPECT_TRUE(disk.MatchesLetter("T"));
        EXPECT_FALSE(disk.MatchesLetter("r"));
        disk.Unmount(true);
        EXPECT_FALSE(disk.Mounted);
        EXPECT_EQ(disk.GetHandle(), 0u);
        EXPECT_EQ(disk.GetRootPath(), "T:\\");
        EXPECT_TRUE(disk.MatchesLetter("t:"));
    });
}

TEST_F(VolumeModel, LettersAreCheckedBeforeAnyRequest) {
    InApp([] {
        TMemoryVolume volume;
        volume.Size = MiB;
        volume.Letter = '1';
        SetLastError(0);
        EXPECT_EQ(MessageOf([&] { volume.CreateVolume(FILE_SYSTEM_FAT, 0, ""); }), "Incorrect letter character");
        volume.Letter = 'C';
        EXPECT_EQ(MessageOf([&] { volume.CreateVolume(FILE_SYSTEM_FAT, 0, ""); }), "Letter C is already in use");
        EXPECT_FALSE(volume.Mounted);
        EXPECT_EQ(Volumes(), std::vector<uint64_t>{});

        // A detached object asks nothing.
        volume.Unmount(true, false);
        volume.SaveImage();
        volume.ImageFile = "C:\\x.img";
        volume.SetFlushState(60);
        EXPECT_EQ(volume.FlushInterval, 0u);

        // The engine's refusal arrives through the outcome record, and no volume is left.
        volume.Letter = 'R';
        volume.ImageFile.clear();
        volume.Size = 64;
        std::string message = MessageOf([&] { volume.CreateVolume(FILE_SYSTEM_FAT32, 0, ""); });
        // A disk without an image has no image status to tell.
        EXPECT_EQ(message, "NT error code = C000000D: An invalid parameter was passed to a service or function.");
        EXPECT_FALSE(volume.Mounted);
        EXPECT_EQ(Volumes(), std::vector<uint64_t>{});
    });
}

// An image the engine cannot read is reported first with what the engine found wrong with it, the image's
// status, then with the system's text for the engine's status, naming the image where the text has a place
// for a file, never with a text left unfilled; mounted as an image or loaded into a RAM disk alike.
TEST_F(VolumeModel, AnUnreadableImageIsReportedByItsStatusFirst) {
    {
        std::ofstream junk(HostImage("junk.img"), std::ios::binary);
        for (int i = 0; i < 4096; i++) junk << "not an image ";
    }
    InApp([] {
        TImageCreator creator;
        creator.FileName = "C:\\Users\\alice\\images\\cut.img";
        creator.Size = 64 * MiB;
        creator.FileSystem = fsFAT32;
        creator.Execute();
    });
    fs::resize_file(HostImage("cut.img"), fs::file_size(HostImage("cut.img")) / 2);
    struct Case {
        const char* file;
        const char* message;
    } cases[] = {
        {"junk.img", "Image signature is invalid.\r\n\r\nNT error code = C0000102: {Corrupt File}\r\nThe file or "
                     "directory C:\\Users\\alice\\images\\junk.img is corrupt and unreadable. Please run the Chkdsk "
                     "utility."},
        {"cut.img", "Image header is corrupted or not accessible.\r\n\r\nNT error code = C0000098: The volume for a "
                    "file has been externally altered such that the opened file is no longer valid."},
    };
    InApp([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file);
            TDiskVolume disk;
            disk.ImageFile = std::string("C:\\Users\\alice\\images\\") + c.file;
            disk.Letter = 'J';
            EXPECT_EQ(MessageOf([&] { disk.Mount(); }), c.message);
            EXPECT_FALSE(disk.Mounted);
            TMemoryVolume ram;
            ram.ImageFile = disk.ImageFile;
            ram.Letter = 'K';
            EXPECT_EQ(MessageOf([&] { ram.CreateVolume(0, 0, ""); }), c.message);
            EXPECT_FALSE(ram.Mounted);
        }
        EXPECT_EQ(Volumes(), std::vector<uint64_t>{});
    });
}

// The outcome records the engine may give for an image beyond those: an image read without fault behind
// the engine's reason, an image status without a text of its own, an image refused without a system status.
TEST_F(VolumeModel, AnImagesStatusIsToldWithTheEnginesReason) {
    struct Case {
        uint32_t nt, image;
        const char* message;
    } cases[] = {
        {0xC000009A, 0,
         "NT error code = C000009A: Insufficient system resources exist to complete the API.\r\n\r\nImage load "
         "succeeded."},
        {0xC000009A, 11,
         "Image status =        B.\r\n\r\nNT error code = C000009A: Insufficient system resources exist to "
         "complete the API."},
        {0, 9, "Image is too big for the operation."},
    };
    InApp([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.image);
            TDiskVolume disk;
            disk.ImageFile = "C:\\Users\\alice\\images\\big.img";
            disk.Result.NtStatus = c.nt;
            disk.Result.ImageStatus = c.image;
            EXPECT_EQ(MessageOf([&] { disk.CheckStatus(); }), c.message);
        }
    });
}

// An ill-formed file name reaches the engine whole: an overlong NUL must not end the path early.
// A disk on an image reports the file system its mounted root answers with, also to an object that found
// the disk by its letter; an unmounted disk reports none.
TEST_F(VolumeModel, AnImageDisksFileSystemIsTheOneItsRootReports) {
    InApp([] {
        TImageCreator creator;
        creator.FileName = "C:\\Users\\alice\\images\\fat32.img";
        creator.Size = 64 * MiB;
        creator.FileSystem = fsFAT32;
        creator.Execute();
        TLogonVolume disk;
        disk.SetLetter('R');
        disk.ImageFile = creator.FileName;
        EXPECT_EQ(disk.GetFileSystemName(), "") << "not mounted";
        disk.Mount();
        EXPECT_EQ(disk.GetFileSystemName(), "FAT32");
        disk.Refresh();
        EXPECT_EQ(disk.GetFileSystemName(), "FAT32");
        TLogonVolume found;
        found.SetLetter('R');
        found.Refresh();
        ASSERT_TRUE(found.Mounted);
        EXPECT_EQ(found.GetFileSystemName(), "FAT32");
        disk.Unmount(true);
        EXPECT_EQ(disk.GetFileSystemName(), "");
    });
}

TEST_F(VolumeModel, AnIllFormedPathIsNotCutShort) {
    InApp([&] {
        TImageCreator creator;
        creator.FileName = "C:\\Users\\alice\\images\\cut\xC0\x80.img";
        creator.Size = 2 * MiB;
        creator.FileSystem = fsFAT;
        try {
            creator.Execute();
        } catch (const EVolumeError&) {
            // The name the engine was given may be refused; it was never the shorter one.
        }
    });
    EXPECT_FALSE(fs::exists(HostImage("cut")));
}

struct StoredRecord {
    uint16_t Letter;
    uint32_t MountFlags, NumaNode, Properties;
    uint64_t Size;
    uint32_t FileSystem;
    std::string Label;
    std::u16string Image;
    std::vector<std::u16string> Folders;
    std::vector<uint16_t> Letters;
    uint32_t AutoflushFlags, AutoflushPeriod;
    bool operator==(const StoredRecord&) const = default;
};

std::vector<StoredRecord> StoredRecords() {
    std::vector<StoredRecord> out;
    AutoVolumeRecord* block = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(VolkitGetAutoVolumes(&block, &count), 1) << VolkitGetErrorCode();
    AutoVolumeRecord* record = block;
    for (uint32_t i = 0; i < count; i++) {
        StoredRecord r{record->DriveLetter,
                       record->MountFlags,
                       record->NumaNodeIndex,
                       record->Properties,
                       record->VolumeSize,
                       record->FileSystem,
                       {},
                       {},
                       {},
                       {},
                       record->AutoflushFlags,
                       record->AutoflushPeriod};
        char* label = VolkitGetAutoVolumeLabel(record);
        r.Label = label ? label : "";
        VolkitFree(reinterpret_cast<void**>(&label));
        char16_t* image = VolkitGetAutoVolumeImagePath(record);
        r.Image = image ? image : u"";
        VolkitFree(reinterpret_cast<void**>(&image));
        char16_t** folders = nullptr;
        uint32_t folderCount = 0;
        if (VolkitGetInitialFolders(record, &folders, &folderCount) && folders) {
            for (uint32_t k = 0; k < folderCount; k++) r.Folders.push_back(folders[k]);
            VolkitFree(reinterpret_cast<void**>(&folders));
        }
        uint16_t letters[MEMV_MAX_ADDITIONAL_LETTERS];
        std::memcpy(letters, (const uint8_t*)record + offsetof(AutoVolumeRecord, AdditionalLetters), sizeof letters);
        r.Letters.assign(letters, letters + record->AdditionalLetterCount);
        out.push_back(r);
        if (i + 1 < count) record = VolkitGetNextAutoVolume(record);
    }
    VolkitFree(reinterpret_cast<void**>(&block));
    return out;
}

TEST_F(VolumeModel, BootDisksAreStoredAsTheirFieldsSay) {
    AsAdmin([] {
        TUserVolumeList list;
        auto disk = std::make_unique<TBootVolume>();
        disk->SetLetter('S');
        disk->Size = 32 * MiB;
        disk->FileSystem = fsFAT32;
        disk->ClusterSize = 4096;
        disk->VolumeLabel = "Boot.Disk.Label";
        disk->HddEmulation = true;
        disk->AutoMount = false;
        disk->Folders = {"Temp"};
        list.Add(std::move(disk));
        std::vector<StoredRecord> stored = StoredRecords();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].MountFlags, 0xCu | 0xB0280u | MEMV_MOUNT_AUTO_DISABLED);
        EXPECT_EQ(stored[0].FileSystem, 2u | (12u << 16));
        EXPECT_EQ(stored[0].Label, "Boot_Disk_L");
        EXPECT_EQ(stored[0].Folders, std::vector<std::u16string>{u"\\Temp"});
        EXPECT_EQ(stored[0].AutoflushFlags, 0u);

        // Read back, the disk is the one defined.
        TUserVolumeList again;
        again.LoadBootVolumes(true);
        ASSERT_EQ(again.Count(), 1u);
        TUserVolume& back = again.GetItem(0);
        EXPECT_EQ(back.GetKind(), vkBoot);
        EXPECT_FALSE(back.AutoMount);
        EXPECT_TRUE(back.HddEmulation);
        EXPECT_EQ(back.ClusterSize, 4096u);
        EXPECT_EQ(back.Folders, std::vector<std::string>{"Temp"});
        EXPECT_TRUE(back.SessionLocal);
        EXPECT_FALSE(back.Mounted);

        again.Remove(back);
        EXPECT_EQ(again.Count(), 0u);
        EXPECT_TRUE(StoredRecords().empty());
    });
}

// A record made by another writer holds what the disk's fields do not: the rewrite at every start (Add
// after reading) leaves it as it was.
TEST_F(VolumeModel, TheStartUpRewriteKeepsWhatTheFieldsCannotExpress) {
    AsAdmin([] {
        const uint16_t letters[] = {u'U', u'V'};
        const char16_t* folders[] = {u"\\Keep"};
        const uint32_t flags = MEMV_MOUNT_ALL_USERS | MEMV_MOUNT_MEMORY | MEMV_MOUNT_READ_ONLY |
                               MEMV_MOUNT_RELEASE_IMAGE | MEMV_MOUNT_DISK_SURPRISE_REMOVAL_OK;
        ASSERT_EQ(VolkitAddAutoVolumeEx(u'T', letters, 2, flags, 0,
                                        VOLUME_PROPERTY_SAVE_ON_SHUTDOWN | VOLUME_PROPERTY_SAVE_ON_SLEEP, 8 * MiB,
                                        FILE_SYSTEM_FAT, "KEPT", u"C:\\Users\\alice\\images\\t.img", folders, 1,
                                        SAVE_FLAG_CHANGED_BLOCKS, 30),
                  1)
            << VolkitGetErrorCode();
        std::vector<StoredRecord> before = StoredRecords();
        ASSERT_EQ(before.size(), 1u);
        TUserVolumeList list;
        list.LoadBootVolumes(false);
        ASSERT_EQ(list.Count(), 1u);
        EXPECT_TRUE(list.GetItem(0).AutoFlush);
        EXPECT_EQ(list.GetItem(0).FlushMinutes, 0u);
        EXPECT_EQ(StoredRecords(), before);
        TUserVolumeList::DeleteAllBootVolumes();
    });
}

// Any user may read the stored disks, only an administrator store them: a standard user's start lists
// every one, and the records stay as they were.
TEST_F(VolumeModel, AStandardUserLoadsEveryStoredDisk) {
    std::vector<StoredRecord> before;
    AsAdmin([&] {
        for (char16_t letter : {u'S', u'T'}) {
            ASSERT_EQ(VolkitAddAutoVolumeEx(letter, nullptr, 0, MEMV_MOUNT_MEMORY | MEMV_MOUNT_ALL_USERS, 0, 0, 8 * MiB,
                                            FILE_SYSTEM_FAT, "STORED", nullptr, nullptr, 0, 0, 0),
                      1)
                << VolkitGetErrorCode();
        }
        before = StoredRecords();
    });
    ASSERT_EQ(before.size(), 2u);
    InApp([&] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        TUserVolumeList list;
        std::vector<char> added;
        list.OnNotify = [&](TCommonUserVolume& item, TListNotification action) {
            if (action == lnAdded) added.push_back(static_cast<TUserVolume&>(item).Letter);
        };
        EXPECT_NO_THROW(list.LoadBootVolumes(false));
        EXPECT_EQ(added, (std::vector<char>{'S', 'T'}));
        ASSERT_EQ(list.Count(), 2u);
        EXPECT_EQ(list.GetItem(1).GetKind(), vkBoot);
        EXPECT_EQ(list.GetItem(1).VolumeLabel, "STORED");
        EXPECT_EQ(StoredRecords(), before);
        // Changing one is still the administrators' own.
        EXPECT_THROW(list.UpdateBootVolume(list.GetItem(0), 'S'), EVolumeError);
    });
    AsAdmin([] { TUserVolumeList::DeleteAllBootVolumes(); });
}

// A corrupt record's cluster shift of 32 or more names no cluster size.
TEST_F(VolumeModel, AStoredClusterShiftBeyondThirtyOneIsIgnored) {
    AsAdmin([] {
        ASSERT_EQ(VolkitAddAutoVolumeEx(u'T', nullptr, 0, MEMV_MOUNT_MEMORY, 0, 0, 8 * MiB, 1u | (40u << 16), nullptr,
                                        nullptr, nullptr, 0, 0, 0),
                  1)
            << VolkitGetErrorCode();
        AutoVolumeRecord* block = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(VolkitGetAutoVolumes(&block, &count), 1);
        std::unique_ptr<TBootVolume> disk = TBootVolume::CreateFromDefinition(block);
        VolkitFree(reinterpret_cast<void**>(&block));
        EXPECT_EQ(disk->ClusterSize, 0u);
        EXPECT_EQ(disk->FileSystem, fsFAT);
        TUserVolumeList::DeleteAllBootVolumes();
    });
}

} // namespace
