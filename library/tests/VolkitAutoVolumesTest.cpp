// Stored "At Startup" disks through the library: records built from plain arguments reach the engine and
// come back as they were sent; the block of records is walked and taken apart; folders are checked before
// anything is sent; a corrupt record is never read beyond its end.
#include "VolkitTestSupport.h"

#include <cstring>

namespace {

class VolkitAutoVolumes : public VolkitTest {
protected:
    // Stored disks are the administrators': this program runs as one.
    void AsAdmin(const std::function<void()>& body) {
        // If initialisation fails, the ASSERT leaves the lambda early, so neither the body nor the
        // tear-down call runs.
        AsProgram(kAdmin, [&] {
            ASSERT_EQ(VolkitInitialize(RecordEvent), 1) << VolkitGetErrorCode();
            body();
            VolkitInitialize(nullptr);
        });
    }
};

// A null pointer becomes "(null)", so comparisons and traces show a missing string instead of
// failing on it.
std::u16string Text(const char16_t* text) { return text ? std::u16string(text) : u"(null)"; }

TEST_F(VolkitAutoVolumes, ARecordComesBackAsItWasSentAndIsTakenApart) {
    AsAdmin([] {
        const char16_t* folders[] = {u"\\Temp", u"\\Work\\Today"};
        const uint16_t extra[] = {u'S', u'T'};
        // R carries every optional part (two extra letters, a label, an image path, two folders
        // and autoflush settings); Q below carries none, so it shows the fixed size.
        ASSERT_EQ(VolkitAddAutoVolumeEx(u'R', extra, 2, MEMV_MOUNT_MEMORY | MEMV_MOUNT_REMOVABLE, 0,
                                        VOLUME_PROPERTY_SAVE_ON_SHUTDOWN, 64 * MiB, FILE_SYSTEM_FAT32, "STORED",
                                        u"C:\\Users\\alice\\images\\r.img", folders, 2, SAVE_FLAG_CHANGED_BLOCKS, 300),
                  1)
            << VolkitGetErrorCode();
        ASSERT_EQ(VolkitAddAutoVolume(u'Q', MEMV_MOUNT_MEMORY, 0, 8 * MiB, FILE_SYSTEM_FAT, nullptr, nullptr), 1)
            << VolkitGetErrorCode();

        AutoVolumeRecord* block = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(VolkitGetAutoVolumes(&block, &count), 1) << VolkitGetErrorCode();
        ASSERT_EQ(count, 2u);
        AutoVolumeRecord* r = nullptr;
        AutoVolumeRecord* q = nullptr;
        AutoVolumeRecord* record = block;
        // The records are walked only through VolkitGetNextAutoVolume, and their order is not
        // assumed: each is sorted by its letter.
        for (uint32_t i = 0; i < count; i++, record = VolkitGetNextAutoVolume(record)) {
            (record->DriveLetter == u'R' ? r : q) = record;
        }
        ASSERT_NE(r, nullptr);
        ASSERT_NE(q, nullptr);
        // 95 bytes is a record with no variable parts.
        EXPECT_EQ(VolkitGetAutoVolumeSize(q), 95u) << "no label, no path, no folders";
        // The unary plus passes EXPECT_EQ a value instead of a reference to the record's field.
        EXPECT_EQ(+q->MountFlags, (uint32_t)MEMV_MOUNT_MEMORY);
        EXPECT_EQ(+q->VolumeSize, 8 * MiB);

        const std::u16string ntPath = u"\\??\\C:\\Users\\alice\\images\\r.img";
        // Worked size: 95 fixed, 6 for "STORED" with no terminator, 31 characters of the NT path
        // at 2 bytes = 62, then each folder as a 2-byte length and its text: "\Temp" 2 + 10 and
        // "\Work\Today" 2 + 22, 199 in all; the two extra letters add nothing.
        EXPECT_EQ(VolkitGetAutoVolumeSize(r), 95u + 6 + ntPath.size() * 2 + (2 + 10) + (2 + 22));
        EXPECT_EQ(+r->MountFlags, (uint32_t)(MEMV_MOUNT_MEMORY | MEMV_MOUNT_REMOVABLE));
        EXPECT_EQ(+r->Properties, (uint32_t)VOLUME_PROPERTY_SAVE_ON_SHUTDOWN);
        EXPECT_EQ(+r->FileSystem, FILE_SYSTEM_FAT32);
        EXPECT_EQ(+r->AutoflushFlags, (uint32_t)SAVE_FLAG_CHANGED_BLOCKS);
        EXPECT_EQ(+r->AutoflushPeriod, 300u);
        EXPECT_EQ(+r->AdditionalLetterCount, 2u);
        char* label = VolkitGetAutoVolumeLabel(r);
        EXPECT_STREQ(label, "STORED");
        VolkitFree(reinterpret_cast<void**>(&label));
        char16_t* path = VolkitGetAutoVolumeImagePath(r);
        EXPECT_EQ(Text(path), u"C:\\Users\\alice\\images\\r.img");
        VolkitFree(reinterpret_cast<void**>(&path));
        // Q stores no path, so asking for it gives null and ERROR_INVALID_PARAMETER instead of an
        // empty string.
        EXPECT_EQ(VolkitGetAutoVolumeImagePath(q), nullptr);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_INVALID_PARAMETER);

        char16_t** list = nullptr;
        uint32_t folderCount = 0;
        ASSERT_EQ(VolkitGetInitialFolders(r, &list, &folderCount), 1);
        ASSERT_EQ(folderCount, 2u);
        EXPECT_EQ(Text(list[0]), u"\\Temp");
        EXPECT_EQ(Text(list[1]), u"\\Work\\Today");
        auto* start = reinterpret_cast<uint8_t*>(list);
        // The strings lie in the same allocation as the pointer array, within 64 bytes of its
        // start, so the one VolkitFree below releases all of them.
        EXPECT_TRUE(reinterpret_cast<uint8_t*>(list[1]) > start && reinterpret_cast<uint8_t*>(list[1]) < start + 64)
            << "both folders live in the one block";
        VolkitFree(reinterpret_cast<void**>(&list));
        // No folders is a success, with a null list and a count of 0.
        EXPECT_EQ(VolkitGetInitialFolders(q, &list, &folderCount), 1);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(folderCount, 0u);
        // r and q point into this block and are not used after it is freed.
        VolkitFree(reinterpret_cast<void**>(&block));

        EXPECT_EQ(VolkitDeleteAutoVolume(u'R'), 1) << VolkitGetErrorCode();
        EXPECT_EQ(VolkitDeleteAllAutoVolumes(), 1) << VolkitGetErrorCode();
        ASSERT_EQ(VolkitGetAutoVolumes(&block, &count), 1);
        EXPECT_EQ(count, 0u);
        // The sentinel is overwritten by the block's first four bytes, so the check cannot pass
        // unless they really are zero.
        uint32_t zero = 0xFFFFFFFF;
        std::memcpy(&zero, block, 4);
        EXPECT_EQ(zero, 0u) << "a block of four zero bytes";
        VolkitFree(reinterpret_cast<void**>(&block));
    });
}

TEST_F(VolkitAutoVolumes, FoldersAndLettersAreCheckedBeforeAnythingIsSent) {
    // This test runs as a plain program user, not under AsAdmin, so the one request that passes
    // the checks is refused by the engine.
    InApp([] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        struct Case {
            const char16_t* Folder;
            DWORD Error;
        };
        // A user's request reaches the engine only when the folders pass, and the engine refuses users.
        const Case cases[] = {{u"\\a", ERROR_ACCESS_DENIED},
                              {u"a", ERROR_INVALID_PARAMETER},
                              {u"\\\\a", ERROR_INVALID_PARAMETER},
                              {u"\\", ERROR_INVALID_PARAMETER},
                              {nullptr, ERROR_INVALID_PARAMETER}};
        for (const Case& c : cases) {
            const std::u16string folder = Text(c.Folder);
            SCOPED_TRACE(std::string(folder.begin(), folder.end()));
            const char16_t* folders[] = {c.Folder};
            // The error is cleared first, so an error left over from the previous case cannot
            // satisfy the check.
            SetLastError(0);
            EXPECT_EQ(VolkitAddAutoVolumeEx(u'R', nullptr, 0, MEMV_MOUNT_MEMORY, 0, 0, MiB, 1, nullptr, nullptr,
                                            folders, 1, 0, 0),
                      0);
            EXPECT_EQ(VolkitGetErrorCode(), c.Error);
        }
        // 27 extra letters, more than there are drive letters, are refused before anything is
        // sent.
        const uint16_t letters[27] = {};
        EXPECT_EQ(VolkitAddAutoVolumeEx(u'R', letters, 27, MEMV_MOUNT_MEMORY, 0, 0, MiB, 1, nullptr, nullptr, nullptr,
                                        0, 0, 0),
                  0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_INVALID_PARAMETER);
        // A count of 2 with no array is refused as well.
        EXPECT_EQ(VolkitAddAutoVolumeEx(u'R', nullptr, 2, MEMV_MOUNT_MEMORY, 0, 0, MiB, 1, nullptr, nullptr, nullptr, 0,
                                        0, 0),
                  0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_INVALID_PARAMETER);
        // An empty image path gets its own error, ERROR_INVALID_NAME.
        EXPECT_EQ(VolkitAddAutoVolume(u'R', MEMV_MOUNT_MEMORY, 0, MiB, 1, nullptr, u""), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_INVALID_NAME);
        AutoVolumeRecord* block = nullptr;
        uint32_t count = 0;
        // Either null output is refused; only the last call's error is checked.
        EXPECT_EQ(VolkitGetAutoVolumes(nullptr, &count), 0);
        EXPECT_EQ(VolkitGetAutoVolumes(&block, nullptr), 0);
        EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_INVALID_PARAMETER);
    });
}

// A record held in memory (no engine involved): stored image paths come back in DOS form, and a folder
// entry that claims more than FoldersLength holds ends the walk inside the record.
TEST_F(VolkitAutoVolumes, RecordsAreReadWithinTheirOwnLengths) {
    // A record is laid out as the header, then the path's bytes, then the folder bytes; there is
    // no label, and the other fields are zero.
    auto build = [](const std::u16string& path, const std::vector<uint8_t>& folders) {
        std::vector<uint8_t> bytes(sizeof(AutoVolumeRecord) + path.size() * 2 + folders.size());
        AutoVolumeRecord header{};
        header.DriveLetter = u'R';
        header.PathLength = (uint16_t)(path.size() * 2);
        header.FoldersLength = (uint32_t)folders.size();
        std::memcpy(bytes.data(), &header, sizeof(header));
        std::memcpy(bytes.data() + sizeof(header), path.data(), path.size() * 2);
        if (!folders.empty())
            std::memcpy(bytes.data() + sizeof(header) + path.size() * 2, folders.data(), folders.size());
        return bytes;
    };
    struct PathCase {
        std::u16string Stored, Dos;
    };
    const PathCase paths[] = {
        {u"\\??\\C:\\x.img", u"C:\\x.img"},
        {u"\\DosDevices\\c:\\x.img", u"C:\\x.img"},
        {u"\\dosdevices\\d:\\y.img", u"D:\\y.img"},
        {u"\\Device\\HarddiskVolume1\\z.img", u"\\Device\\HarddiskVolume1\\z.img"},
        {u"\\??\\", u""},
    };
    for (const PathCase& c : paths) {
        SCOPED_TRACE(std::string(c.Stored.begin(), c.Stored.end()));
        std::vector<uint8_t> record = build(c.Stored, {});
        char16_t* dos = VolkitGetAutoVolumeImagePath(reinterpret_cast<AutoVolumeRecord*>(record.data()));
        EXPECT_EQ(Text(dos), c.Dos);
        VolkitFree(reinterpret_cast<void**>(&dos));
    }
    // One whole entry ("\a", 4 bytes), then one that claims 200 bytes of the 4 that are left.
    std::vector<uint8_t> folders = {4, 0, '\\', 0, 'a', 0, 200, 0, 'b', 0};
    std::vector<uint8_t> record = build(u"", folders);
    char16_t** list = nullptr;
    uint32_t count = 0;
    // The walk stops at the entry that overruns and still succeeds, handing back only the one
    // whole folder.
    ASSERT_EQ(VolkitGetInitialFolders(reinterpret_cast<AutoVolumeRecord*>(record.data()), &list, &count), 1);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Text(list[0]), u"\\a");
    VolkitFree(reinterpret_cast<void**>(&list));
    // A null record gives size 0, no next record and no label; only VolkitGetInitialFolders
    // reports an error for it.
    EXPECT_EQ(VolkitGetAutoVolumeSize(nullptr), 0u);
    EXPECT_EQ(VolkitGetNextAutoVolume(nullptr), nullptr);
    EXPECT_EQ(VolkitGetAutoVolumeLabel(nullptr), nullptr);
    EXPECT_EQ(VolkitGetInitialFolders(nullptr, &list, &count), 0);
    EXPECT_EQ(VolkitGetErrorCode(), (uint32_t)ERROR_INVALID_PARAMETER);
}

} // namespace
