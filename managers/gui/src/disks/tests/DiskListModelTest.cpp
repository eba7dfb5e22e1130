// The disk list's rows: every column's text for each kind of disk, the images and the usage value, the rows
// following the list's change events, and the selection given back in list order.
#include "DiskListFixture.h"
#include "DiskListModel.h"

#include "CommonTree.h"

#include "core/UserVolumeList.h"

#include <QItemSelectionModel>
#include <QStringList>

#include <functional>

namespace {

// Registers MachineOnMainThread as a global gtest environment, so it is set up before any test of
// the binary runs. gtest takes ownership of the object. The stored pointer only makes the
// registration happen during static initialisation.
const auto* const kMachine = ::testing::AddGlobalTestEnvironment(new MachineOnMainThread);

// One row of the text table has three parts: a name for SCOPED_TRACE, a factory that builds the
// disk, and the expected text of each column in column order.
struct TextCase {
    const char* name;
    // The factory gets the fake facts by reference. Image cases can then seed the image file's
    // size and the mounted root's file system before the model reads them.
    std::function<std::unique_ptr<TUserVolume>(FakeDiskFacts&)> make;
    // Letter, size, usage, file system, flags, creation, image file.
    std::array<const char*, kDiskColumnCount> texts;
};

const TextCase kTextCases[] = {
    {"logon disk with every flag",
     [](FakeDiskFacts&) {
         // The letter is given in lower case and is expected back as "R:".
         auto disk = LogonDisk('r', 1024, true);
         disk->WipeOnUnmount = true;
         disk->Removable = true;
         disk->SaveToImage = true;
         disk->Compressed = true;
         disk->HddEmulation = true;
         disk->NumaNodeOnly = true;
         // Seven settings give the seven characters "WRPCHN2". The node number appears only
         // because NumaNodeOnly is set; the next case has node 3 without it, and no digit shows.
         disk->NumaNode = 2;
         return disk;
     },
     {"R:", "1,024", "", "FAT32", "WRPCHN2", "At Logon", ""}},
    {"startup disk: no wipe flag, a NUMA node that is only a preference",
     [](FakeDiskFacts&) {
         auto disk = BootDisk('S', 512, false);
         disk->NumaNode = 3;
         disk->Removable = true;
         // This adds one byte less than a MiB, so 512 MiB plus (1 MiB − 1) still shows "512". The
         // size column keeps whole MB and drops the remainder.
         disk->Size += kMiB - 1; // whole MB, rounded down
         return disk;
     },
     {"S:", "512", "", "NTFS", "R", "At Startup", ""}},
    {"logon disk without wipe, as a plain RAM disk of 4 GB",
     [](FakeDiskFacts&) {
         auto disk = LogonDisk('T', 4096, false);
         // fsExFAT is shown as "exFAT" in the file system column.
         disk->FileSystem = fsExFAT;
         return disk;
     },
     {"T:", "4,096", "", "exFAT", "", "At Logon", ""}},
    {"image disk: the image file's size and the mounted root's file system, not the configured ones",
     [](FakeDiskFacts& facts) {
         auto disk = LogonDisk('U', 100, true);
         disk->ImageFile = "C:\\Images\\work.img";
         // The size column takes the image file's 3072 MiB + 5 bytes and shows "3,072", not the
         // configured 100.
         facts.FileSizes[disk->ImageFile] = 3072 * kMiB + 5;
         // The file system column shows the mounted root's "NTFS" rather than the disk's own
         // setting.
         facts.FileSystems['U'] = "NTFS";
         return disk;
     },
     {"U:", "3,072", "", "NTFS", "", "At Logon", "C:\\Images\\work.img"}},
    {"image disk not mounted: no file system to report",
     [](FakeDiskFacts& facts) {
         // This disk is unmounted, so the "FAT" seeded for V below is never shown.
         auto disk = BootDisk('V', 100, false);
         disk->ImageFile = "C:\\Images\\boot.img";
         facts.FileSizes[disk->ImageFile] = 64 * kMiB;
         facts.FileSystems['V'] = "FAT";
         return disk;
     },
     {"V:", "64", "", "", "", "At Startup", "C:\\Images\\boot.img"}},
    {"an image being saved",
     [](FakeDiskFacts&) {
         auto disk = LogonDisk('W', 8, true);
         disk->ImageFile = "C:\\w.img";
         // A LastSaveTime of -1 marks a save in progress, so the image column appends "Saving to
         // image..." to the file name.
         disk->LastSaveTime = -1;
         return disk;
     },
     {"W:", "0", "", "", "", "At Logon", "C:\\w.img: Saving to image..."}},
    {"an image saved just now",
     [](FakeDiskFacts& facts) {
         auto disk = LogonDisk('X', 8, true);
         disk->ImageFile = "C:\\x.img";
         // The save time uses the clock's day units. Equal to the clock, it gives "0 minutes ago".
         // The image file has no size in the facts, so the size column shows 0 rather than the
         // configured 8.
         disk->LastSaveTime = facts.Clock;
         return disk;
     },
     {"X:", "0", "", "", "", "At Logon", "C:\\x.img: Last updated 0 minutes ago"}},
    {"an image saved exactly five minutes ago",
     [](FakeDiskFacts& facts) {
         auto disk = LogonDisk('Y', 8, true);
         disk->ImageFile = "C:\\y.img";
         // 5.0 / 1440 is five minutes as a fraction of a day. The expected "5" checks that the
         // whole minute survives the floating-point subtraction.
         disk->LastSaveTime = facts.Clock - 5.0 / 1440;
         return disk;
     },
     {"Y:", "0", "", "", "", "At Logon", "C:\\y.img: Last updated 5 minutes ago"}},
    {"an image saved 61 minutes ago shows whole minutes",
     [](FakeDiskFacts& facts) {
         auto disk = LogonDisk('Z', 8, true);
         disk->ImageFile = "C:\\z.img";
         // 61.9 minutes is shown as 61, so minutes are truncated, not rounded.
         disk->LastSaveTime = facts.Clock - 61.9 / 1440;
         return disk;
     },
     {"Z:", "0", "", "", "", "At Logon", "C:\\z.img: Last updated 61 minutes ago"}},
};

// Each case gets fresh facts and a fresh model holding just its one disk, and every column of row
// 0 is compared with the table.
TEST(DiskListModel, EveryColumnsTextForEachKindOfDisk) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.name);
        FakeDiskFacts facts;
        // The disk is built first, so anything its factory seeds into the facts is in place before
        // the row is added.
        std::unique_ptr<TUserVolume> disk = c.make(facts);
        TDiskListModel model(facts, TestImages());
        model.VolumeListChanged(*disk, lnAdded);
        ASSERT_EQ(model.rowCount(), 1);
        for (int column = 0; column < kDiskColumnCount; ++column) {
            EXPECT_EQ(model.data(model.index(0, column)).toString().toStdString(), c.texts[size_t(column)])
                << "column " << column;
        }
    }
}

// The locale is asked once per refresh however many cells are painted, and a refresh shows its new separators.
TEST(DiskListModel, LocaleReadOncePerRefresh) {
    FakeDiskFacts facts;
    // Declared before the model, so the disks are destroyed after it; the rows refer to these
    // objects.
    std::vector<std::unique_ptr<TLogonVolume>> disks;
    TDiskListModel model(facts, TestImages());
    for (char letter : {'R', 'S', 'T'}) {
        disks.push_back(LogonDisk(letter, 2048, false));
        model.VolumeListChanged(*disks.back(), lnAdded);
    }
    const auto sizes = [&] {
        QStringList texts;
        for (int row = 0; row < model.rowCount(); ++row) texts << model.data(model.index(row, dcSize)).toString();
        return texts.join(QLatin1Char(' '));
    };
    EXPECT_EQ(sizes(), QStringLiteral("2,048 2,048 2,048"));
    // A second full pass over the cells leaves the count at 1, so the separators stay cached until
    // Refresh.
    sizes();
    EXPECT_EQ(facts.SeparatorReads, 1);

    // The second entry is the thousands separator, as "2.048" below shows.
    facts.Seps = {",", "."};
    // Refresh drops the cached separators, so the next pass reads the locale exactly once more.
    model.Refresh();
    EXPECT_EQ(sizes(), QStringLiteral("2.048 2.048 2.048"));
    EXPECT_EQ(facts.SeparatorReads, 2);
}

TEST(DiskListModel, TextsFollowTheLanguageAndTheLocale) {
    FakeDiskFacts facts;
    facts.Seps = {",", "."};
    auto disk = BootDisk('R', 2048, true);
    disk->ImageFile = "C:\\r.img";
    disk->LastSaveTime = -1;
    facts.FileSizes[disk->ImageFile] = 2048 * kMiB;
    TDiskListModel model(facts, TestImages());
    model.VolumeListChanged(*disk, lnAdded);
    const auto header = [&](int column) { return model.headerData(column, Qt::Horizontal).toString(); };
    EXPECT_EQ(header(dcSize), QStringLiteral("Size (MB)"));
    EXPECT_EQ(model.data(model.index(0, dcSize)).toString(), QStringLiteral("2.048"));

    // The language switch lasts until the end of the test. The model was built before it, so the
    // checks below show that headers and texts are translated when asked for, not at construction.
    ScopedLanguage german(u"German");
    const auto translated = [](const QString& english) {
        return QString::fromStdU16String(lang::Lang().Translate(english.toStdU16String()));
    };
    // This guards the equalities below. If German lacked the text, translated() would return the
    // English and every check would pass vacuously.
    ASSERT_NE(translated(QStringLiteral("At Startup")), QStringLiteral("At Startup")) << "German has the text";
    for (int column = 0; column < kDiskColumnCount; ++column) {
        EXPECT_EQ(header(column), translated(QString::fromLatin1(TDiskListModel::kHeaders[column])));
    }
    EXPECT_EQ(model.data(model.index(0, dcCreation)).toString(), translated(QStringLiteral("At Startup")));
    EXPECT_EQ(model.data(model.index(0, dcImageFile)).toString(),
              QStringLiteral("C:\\r.img: ") + translated(QStringLiteral("Saving to image...")));
}

TEST(DiskListModel, ImagesNodeValuesAndUsage) {
    FakeDiskFacts facts;
    const std::vector<QIcon> images = TestImages();
    auto quarter = LogonDisk('R', 100, true);
    auto unmounted = LogonDisk('S', 100, false);
    auto empty = LogonDisk('T', 100, true);
    auto unreadable = LogonDisk('U', 100, true);
    auto overfull = LogonDisk('V', 100, true);
    // Space entries are {free, total}: 300 free of 400 is 100 used, which is 25%.
    facts.Space["R:\\"] = {300, 400};
    facts.Space["S:\\"] = {0, 400}; // not asked: the disk is not mounted
    facts.Space["T:\\"] = {0, 0};
    facts.Space["V:\\"] = {500, 400};
    TDiskListModel model(facts, images);
    for (TUserVolume* disk : {quarter.get(), unmounted.get(), empty.get(), unreadable.get(), overfull.get()})
        model.VolumeListChanged(*disk, lnAdded);

    const auto usage = [&](int row) { return model.data(model.index(row, dcUsage), kUsagePercentRole); };
    // Row order follows the add order: quarter, unmounted, empty, unreadable, overfull.
    EXPECT_EQ(usage(0), QVariant(25));
    EXPECT_FALSE(usage(1).isValid());
    EXPECT_FALSE(usage(2).isValid()) << "a total of 0 paints nothing";
    // The unreadable disk has no Space entry, so it has no usage value.
    EXPECT_FALSE(usage(3).isValid());
    EXPECT_EQ(usage(4), QVariant(0)) << "more free than total is an empty disk";
    EXPECT_FALSE(model.data(model.index(0, dcSize), kUsagePercentRole).isValid()) << "usage column only";

    const auto imageKey = [&](int row, int column) {
        return model.data(model.index(row, column), Qt::DecorationRole).value<QIcon>().cacheKey();
    };
    // A mounted disk's letter cell carries the kImageMounted image, and an unmounted disk's
    // carries kImageUnmounted.
    EXPECT_EQ(imageKey(0, dcLetter), images[kImageMounted].cacheKey());
    EXPECT_EQ(imageKey(1, dcLetter), images[kImageUnmounted].cacheKey());
    EXPECT_FALSE(model.data(model.index(0, dcSize), Qt::DecorationRole).isValid());

    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, dcFlags);
        // The tree's node value of any cell is the disk pointer as an integer, so code keyed on
        // node values finds the same disk as NodeVolume.
        EXPECT_EQ(TLazVirtualStringTree::GetNodeValue(index), reinterpret_cast<uintptr_t>(model.NodeVolume(index)));
    }
    EXPECT_EQ(model.NodeVolume(model.index(1, 0)), unmounted.get());
    EXPECT_EQ(model.NodeVolume(QModelIndex()), nullptr);
}

TEST(DiskListModel, RowsFollowTheListsEventsAndSelectionIsInListOrder) {
    FakeDiskFacts facts;
    TDiskListModel model(facts, TestImages());
    TUserVolumeList list;
    // The list's notifications are routed into the model. Adding four disks therefore adds four
    // rows, with S unmounted and the others mounted.
    list.OnNotify = [&](TCommonUserVolume& disk, TListNotification action) { model.VolumeListChanged(disk, action); };
    for (char letter : {'R', 'S', 'T', 'U'}) list.Add(LogonDisk(letter, 10, letter != 'S'));
    ASSERT_EQ(model.rowCount(), 4);

    // Deleted: the row goes while the disk is still alive (its letter is read here).
    std::vector<std::string> lettersAtDelete;
    list.OnNotify = [&](TCommonUserVolume& disk, TListNotification action) {
        // The letter is read inside the callback, before the list lets go of the disk.
        if (action == lnDeleted) lettersAtDelete.push_back(disk.GetLetterString());
        model.VolumeListChanged(disk, action);
    };
    list.Remove(list.GetItem(1));
    EXPECT_EQ(lettersAtDelete, std::vector<std::string>{"S"});
    ASSERT_EQ(model.rowCount(), 3);
    // Removing S moves T up to row 1.
    EXPECT_EQ(model.data(model.index(1, dcLetter)).toString(), QStringLiteral("T:"));
    model.VolumeListChanged(list.GetItem(0), lnExtracted);
    EXPECT_EQ(model.rowCount(), 3) << "an extracted disk keeps its row";

    QItemSelectionModel selection(&model);
    // Picked last row first: the disks come back in list order.
    selection.select(model.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    selection.select(model.index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const std::vector<TUserVolume*> picked = model.SelectedVolumes(selection);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0]->Letter, 'R');
    EXPECT_EQ(picked[1]->Letter, 'U');
    // After the removal the list is R, T, U, so item 2 is U. Of the selected R and U, only R stays
    // mounted.
    list.GetItem(2).Mounted = false;
    EXPECT_EQ(model.SelectedMountedCount(selection), 1u);
    const TDiskListState state = model.State(selection, true, false);
    // DiskCount counts every row, not just the selected ones.
    EXPECT_EQ(state.DiskCount, 3u);
    EXPECT_EQ(state.SelectedCount, 2u);
    EXPECT_EQ(state.SelectedMountedCount, 1u);

    // Reset over a list filled before the model.
    TDiskListModel later(facts, TestImages());
    // Reset builds the rows from the list's current items, and each row points at the list's own
    // object.
    later.Reset(list);
    EXPECT_EQ(later.rowCount(), 3);
    EXPECT_EQ(later.NodeVolume(later.index(2, 0)), &list.GetItem(2));
}

} // namespace
