// The image dialogs against a running machine (the bus stand-in and the engine): the checks of each dialog
// as tables with scripted prompts, and an image created, replaced only when the user agrees, mounted, listed
// and unmounted, forced when it is in use.
#include "ImageDialogsFixture.h"

namespace imagedialogs_test {

// Each case types a name and then checks three things: whether OK is enabled, whether the
// free-space label shows, and whether the space callback was asked. Only rooted names (a drive
// letter with a slash or backslash, or a share) enable OK. The root that gets asked is upper-cased
// with backslashes, as "c:/x.img" and "//srv/share/x.img" show.
TEST_F(ImageDialogs, CreateDialogJudgesTheNameAndShowsTheDrivesFreeSpace) {
    struct Case {
        const char* Name;
        bool OkEnabled;
        const char* SpaceText; // nullptr: hidden
    };
    // D: still enables OK although its space cannot be read. A failed lookup only hides the label
    // and never disables OK.
    const Case cases[] = {
        {"C:\\x.img", true, "Free Space on C:\\ 5 GB"},
        {"c:/x.img", true, "Free Space on C:\\ 5 GB"},
        {"\\\\srv\\share\\x.img", true, "Free Space on \\\\SRV\\SHARE\\ 1 GB"},
        {"//srv/share/x.img", true, "Free Space on \\\\SRV\\SHARE\\ 1 GB"},
        {"D:\\x.img", true, nullptr}, // the space of D: cannot be read
        {"x.img", false, nullptr},
        {"C:x.img", false, nullptr},
        {"\\x.img", false, nullptr},
        {"", false, nullptr},
    };
    TfmCreateImage dialog(nullptr);
    std::vector<std::string> asked;
    // The callback records each root it is asked for. It fails for any root other than the two it
    // knows, which is how the D: case ends up with a hidden label.
    dialog.GetDiskSpace = [&](const std::string& root, int64_t& freeBytes) {
        asked.push_back(root);
        if (root == "C:\\")
            freeBytes = 5 * 1073741824LL + 1073741823LL; // just under 6 GB: shown as 5
        else if (root == "\\\\SRV\\SHARE\\")
            freeBytes = 1073741824LL;
        else
            return false;
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A different name goes in first, so each case's name is a real change of the text even
        // when it equals the previous one. The list of asked roots is cleared after it, so only
        // the case's own lookups count.
        SetName(*dialog.feFileName, "placeholder");
        asked.clear();
        SetName(*dialog.feFileName, c.Name);
        EXPECT_EQ(dialog.fmModalButtons->btOk->isEnabled(), c.OkEnabled);
        // isVisibleTo is used because the dialog itself is never shown, so isVisible would report
        // false in every case.
        EXPECT_EQ(dialog.lbSize->isVisibleTo(&dialog), c.SpaceText != nullptr);
        if (c.SpaceText) {
            EXPECT_EQ(dialog.lbSize->text().toStdString(), c.SpaceText);
        }
        if (!c.OkEnabled) {
            EXPECT_TRUE(asked.empty()) << "a relative name asks for no space";
        }
    }
}

// The defaults are checked first. Then each case sets every field and reads the TImageCreator that
// Creator() builds, to see how the label is cleaned for each file system.
TEST_F(ImageDialogs, CreateDialogStartsAsVolumeExfatAndHandsOverCleanedSettings) {
    TfmCreateImage dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Create Image");
    EXPECT_EQ(dialog.cmbImageType->currentText().toStdString(), "Volume");
    EXPECT_EQ(dialog.cmbFileSystem->currentText().toStdString(), "exFAT");
    EXPECT_EQ(dialog.seSize->value(), 100);
    EXPECT_EQ(dialog.seSize->minimum(), 100);
    EXPECT_EQ(dialog.seSize->maximum(), 1000000000);
    EXPECT_EQ(dialog.seSize->singleStep(), 100);
    EXPECT_FALSE(dialog.fmModalButtons->btOk->isEnabled());
    EXPECT_TRUE(dialog.lbSize->font().bold());
    EXPECT_EQ(dialog.feFileName->DefaultSuffix, "img");
    EXPECT_EQ(dialog.feFileName->Filter, "Quillbarrow Volume Image (*.img)");

    struct Case {
        int FileSystem;
        const char* Label;
        int ImageType;
        int SizeMB;
        bool LabelEnabled;
        const char* SentLabel;
    };
    const std::string ntfs40(40, 'N');
    // RAW disables the label and sends it empty. FAT turns ':' into '_'. FAT32 cuts the 12
    // characters of "twelve chars" to 11. NTFS cuts 40 N's to 32. exFAT passes an empty label
    // through.
    const Case cases[] = {
        {fsRAW, "ignored", 0, 100, false, ""},
        {fsFAT, "a:b", 1, 2047, true, "a_b"},
        {fsFAT32, "twelve chars", 0, 32767, true, "twelve char"},
        {fsNTFS, ntfs40.c_str(), 1, 1000000000, true, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
        {fsExFAT, "", 0, 300, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.FileSystem);
        // The fs constants serve directly as combo indices and come back unchanged in the creator,
        // so they must match the combo's item order.
        dialog.cmbFileSystem->setCurrentIndex(c.FileSystem);
        dialog.leLabel->setText(QString::fromUtf8(c.Label));
        dialog.cmbImageType->setCurrentIndex(c.ImageType);
        dialog.seSize->setValue(c.SizeMB);
        SetName(*dialog.feFileName, kImages + "settings.img");
        EXPECT_EQ(dialog.leLabel->isEnabled(), c.LabelEnabled);
        const TImageCreator creator = dialog.Creator();
        EXPECT_EQ(creator.FileName, kImages + "settings.img");
        EXPECT_EQ(creator.FileSystem, static_cast<uint32_t>(c.FileSystem));
        EXPECT_EQ(creator.VolumeLabel, c.SentLabel);
        EXPECT_EQ(creator.HardDiskImage, c.ImageType == 1);
        // The size reaches the creator in bytes. For example, 2047 MB gives 2047 * 1048576 =
        // 2146435072. The int64_t widening keeps 1000000000 MB from overflowing.
        EXPECT_EQ(creator.Size, int64_t{c.SizeMB} * 1048576);
        EXPECT_FALSE(creator.Overwrite) << "nothing to replace was confirmed";
    }
}

// A size the field cannot hold is refused with the field's limits rather than taken as its last good value,
// and nothing is created from it.
TEST_F(ImageDialogs, CreateDialogRefusesSizesOutsideTheField) {
    // 50 is below the field's minimum and 1000000001 is above its maximum. The others are too long
    // to hold, negative, empty or not a number.
    for (const char* typed : {"50", "1000000001", "99999999999999999999", "-100", "", "abc"}) {
        SCOPED_TRACE(typed);
        // With no scripted answers, the error box gets the prompt's default answer.
        Prompts.Answers.clear();
        const size_t before = Prompts.Count();
        // created starts non-empty so the check below proves that a refused create clears it.
        std::string created = "stale";
        EXPECT_FALSE(CreateImage(
            [typed](TfmCreateImage& dialog) {
                SetName(*dialog.feFileName, kImages + "typed.img");
                // The text is written straight into the spin box's own line edit. setValue would
                // clamp it into range, so the out-of-range text would never reach the dialog.
                dialog.seSize->findChild<QLineEdit*>()->setText(QString::fromUtf8(typed));
            },
            created));
        EXPECT_EQ(created, "");
        const std::vector<TPromptRequest> shown = Prompts.Shown();
        // Each attempt shows exactly one box, the range error. There is no replace question
        // because typed.img never exists.
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().Icon, TPromptIcon::Error);
        EXPECT_EQ(shown.back().Text, "RAM disk size must be between 100 and 1000000000 MB");
        EXPECT_FALSE(fs::exists(HostImage("typed.img")));
    }
}

TEST_F(ImageDialogs, MountDialogOffersFreeLettersAndWantsAnExistingFile) {
    // A 4096-byte file is written on the host under the name the machine resolves for kImages +
    // "there.img", which the accepted cases below rely on.
    std::ofstream(HostImage("there.img"), std::ios::binary) << std::string(4096, 'x');
    TfmMountImage dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Mount Image");
    EXPECT_FALSE(dialog.fmModalButtons->btOk->isEnabled());
    EXPECT_FALSE(dialog.cbDiskEmulation->isChecked());
    EXPECT_EQ(dialog.cmbDriveLetter->maxVisibleItems(), 20);
    // The set is ordered, so the combo lists free letters in ascending order and the dialog's
    // first choice is the smallest free letter.
    const std::set<char> free = GetFreeDriveLetters();
    ASSERT_FALSE(free.empty());
    ASSERT_EQ(dialog.cmbDriveLetter->count(), static_cast<int>(free.size()));
    int item = 0;
    for (char letter : free)
        EXPECT_EQ(dialog.cmbDriveLetter->itemText(item++).toStdString(), std::string(1, letter) + ":");
    EXPECT_EQ(dialog.GetDriveLetter(), *free.begin());
    EXPECT_EQ(free.count('C'), 0u) << "the system drive is taken";

    struct Case {
        std::string Name;
        bool OkEnabled;
        bool Accepted;
    };
    // Relative names keep OK disabled, and any rooted name enables it. Clicking OK accepts only an
    // existing file: a missing file, a folder and an unknown drive all get the same error box.
    const Case cases[] = {
        {"there.img", false, false},
        {"C:there.img", false, false},
        {kImages + "missing.img", true, false},
        {"C:\\Users\\alice\\images", true, false}, // a folder
        {"Q:\\there.img", true, false},            // no such drive
        {kImages + "there.img", true, true},
        {"c:/Users/alice/images/there.img", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SetName(*dialog.feFileName, c.Name);
        EXPECT_EQ(dialog.fmModalButtons->btOk->isEnabled(), c.OkEnabled);
        if (!c.OkEnabled) continue;
        // The result is reset before each click so that a previous case's Accepted cannot pass for
        // this one.
        dialog.setResult(QDialog::Rejected);
        const size_t before = Prompts.Count();
        dialog.fmModalButtons->btOk->click();
        EXPECT_EQ(dialog.result(), c.Accepted ? QDialog::Accepted : QDialog::Rejected);
        const std::vector<TPromptRequest> shown = Prompts.Shown();
        ASSERT_EQ(shown.size(), before + (c.Accepted ? 0 : 1));
        if (!c.Accepted) {
            EXPECT_EQ(shown.back().Text, "Specified image file does not exist");
        }
        if (c.Accepted) {
            // GetImageFile hands back the name as typed, so "c:/..." is not normalised.
            EXPECT_EQ(dialog.GetImageFile(), c.Name);
        }
    }
    dialog.cbDiskEmulation->setChecked(true);
    EXPECT_TRUE(dialog.GetHardDiskEmulation());

    // The browse button asks for an existing ".img" and takes the answer.
    Files.Answers = {kImages + "there.img"};
    // The name is emptied first, so OK being enabled afterwards can only come from the browse
    // answer.
    SetName(*dialog.feFileName, "");
    dialog.feFileName->Button->click();
    ASSERT_EQ(Files.Asked.size(), 1u);
    EXPECT_EQ(Files.Asked[0].Kind, TFilePromptKind::Open);
    EXPECT_EQ(Files.Asked[0].DefaultSuffix, "img");
    EXPECT_EQ(dialog.GetImageFile(), kImages + "there.img");
    EXPECT_TRUE(dialog.fmModalButtons->btOk->isEnabled());
}

// With no rows nothing can be selected, so OK stays disabled. The column headers exist even with
// an empty list.
TEST_F(ImageDialogs, UnmountDialogWithoutImagesKeepsOkDisabled) {
    CreateVolume(4 * MiB); // a RAM disk is not listed
    TfmUnmountImage dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Unmount Image");
    EXPECT_EQ(dialog.stImages->model()->rowCount(), 0);
    EXPECT_FALSE(dialog.fmModalButtons->btOk->isEnabled());
    EXPECT_EQ(dialog.stImages->model()->headerData(2, Qt::Horizontal).toString().toStdString(), "Image File");
}

// The whole way: an image created through the engine (and an existing file replaced only when the user agrees),
// mounted on the letter the mount dialog offers, listed, and unmounted.
TEST_F(ImageDialogs, AnImageIsCreatedMountedListedAndUnmounted) {
    // An existing file stays byte for byte as it was when the user refuses to replace it.
    const std::string kept = "not an image, but mine\n" + std::string(5000, '\x5A');
    std::ofstream(HostImage("kept.img"), std::ios::binary) << kept;
    // The scripted Cancel answers the replace question. CreateImage then returns false, created
    // stays empty, and the 5023-byte file is untouched.
    Prompts.Answers = {TPromptAnswer::Cancel};
    std::string created;
    EXPECT_FALSE(
        CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "kept.img"); }, created));
    ASSERT_EQ(Prompts.Count(), 1u);
    EXPECT_EQ(Prompts.Shown()[0].Icon, TPromptIcon::Warning);
    EXPECT_EQ(Prompts.Shown()[0].Buttons, TPromptButtons::OkCancel);
    EXPECT_EQ(Prompts.Shown()[0].Text,
              "The file C:\\Users\\alice\\images\\kept.img already exists. Do you want to replace it?");
    EXPECT_EQ(created, "");
    EXPECT_EQ(ReadAll(HostImage("kept.img")), kept);

    // Agreeing replaces it.
    Prompts.Answers = {TPromptAnswer::Ok};
    EXPECT_TRUE(
        CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "kept.img"); }, created));
    // Agreeing writes a default 100 MB image in its place: 4096 + 104857600 + 4096 = 104865792
    // bytes.
    EXPECT_EQ(fs::file_size(HostImage("kept.img")), 4096 + 100 * MiB + 4096);

    // A new file, named through the save prompt, asks nothing.
    Files.Answers = {kImages + "new.img"};
    // The box count is taken now so the check below can show that creating a new file adds no box.
    const size_t boxes = Prompts.Count();
    ASSERT_TRUE(CreateImage(
        [](TfmCreateImage& dialog) {
            // Clicking browse inside the fill asks the scripted save prompt, whose answer becomes
            // the file name.
            dialog.feFileName->Button->click();
            dialog.seSize->setValue(200);
            dialog.leLabel->setText("IMAGES");
        },
        created));
    EXPECT_EQ(Prompts.Count(), boxes);
    ASSERT_EQ(Files.Asked.size(), 1u);
    EXPECT_EQ(Files.Asked[0].Kind, TFilePromptKind::Save);
    EXPECT_EQ(created, kImages + "new.img");
    ASSERT_TRUE(fs::exists(HostImage("new.img")));
    // The header block, the 200 MB of the volume and the trailer block; the header names the image's size.
    EXPECT_EQ(fs::file_size(HostImage("new.img")), 4096 + 200 * MiB + 4096);
    // Only the first 96 bytes are read. They hold the 4-byte signature at offset 0 and the 8-byte
    // data size at offset 88, both copied in host byte order.
    const std::string header = ReadAll(HostImage("new.img"), 96);
    uint32_t signature = 0;
    uint64_t dataSize = 0;
    std::memcpy(&signature, header.data(), 4);
    std::memcpy(&dataSize, header.data() + 88, 8);
    EXPECT_EQ(signature, 0x1D475F3Eu);
    // The stored size counts the volume alone, 200 MiB = 209715200 bytes, without the two
    // 4096-byte blocks.
    EXPECT_EQ(dataSize, 200 * MiB);

    // Mounted on the first letter the mount dialog offers.
    char letter = 0;
    {
        TfmMountImage dialog(nullptr);
        SetName(*dialog.feFileName, created);
        dialog.fmModalButtons->btOk->click();
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        letter = dialog.GetDriveLetter();
        MountImage(dialog.GetImageFile(), letter);
    }
    ASSERT_EQ(ImageVolumeCount(), 1u);

    TfmUnmountImage dialog(nullptr);
    QAbstractItemModel& rows = *dialog.stImages->model();
    ASSERT_EQ(rows.rowCount(), 1);
    // The row shows the letter with a colon, the size in MB and the image path exactly as created,
    // with an icon in the first column.
    EXPECT_EQ(rows.index(0, 0).data().toString().toStdString(), std::string(1, letter) + ":");
    EXPECT_EQ(rows.index(0, 1).data().toString().toStdString(), "200");
    EXPECT_EQ(rows.index(0, 2).data().toString().toStdString(), created);
    EXPECT_FALSE(rows.index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    // OK waits for a selected row.
    EXPECT_FALSE(dialog.fmModalButtons->btOk->isEnabled());
    dialog.stImages->setCurrentIndex(rows.index(0, 0));
    EXPECT_TRUE(dialog.fmModalButtons->btOk->isEnabled());
    const size_t before = Prompts.Count();
    dialog.fmModalButtons->btOk->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(Prompts.Count(), before) << "an unused volume goes without a question";
    EXPECT_EQ(ImageVolumesAfterRemoval(), 0u);
}

// A volume with its root folder open: declining the forced unmount keeps it mounted and the dialog open with
// the error; agreeing forces it.
TEST_F(ImageDialogs, AVolumeInUseIsUnmountedOnlyByForce) {
    std::string created;
    ASSERT_TRUE(CreateImage(
        [](TfmCreateImage& dialog) {
            SetName(*dialog.feFileName, kImages + "busy.img");
            dialog.cmbFileSystem->setCurrentIndex(fsFAT);
        },
        created));
    MountImage(created, 'M');
    // A handle on the root folder keeps the volume in use, as an open file would.
    HANDLE held = CreateFileW(u"M:\\", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();

    // The engine retries a refused lock on the machine's clock. Under a manual clock that only
    // moves while ClickOkWithTheClockMoving advances it, so the retries run out and end in the
    // force question.
    sim::SetManualClock(true);
    auto unmount = [this](TfmUnmountImage& dialog) { return ClickOkWithTheClockMoving(dialog); };

    TfmUnmountImage dialog(nullptr);
    ASSERT_EQ(dialog.stImages->model()->rowCount(), 1);
    dialog.stImages->setCurrentIndex(dialog.stImages->model()->index(0, 0));
    Prompts.Answers = {TPromptAnswer::Cancel};
    // With Cancel scripted, two boxes appear: the force question, which is declined, then an
    // error. The volume and its row stay.
    ASSERT_EQ(unmount(dialog), 2u);
    std::vector<TPromptRequest> shown = Prompts.Shown();
    EXPECT_EQ(shown[0].Icon, TPromptIcon::Warning);
    EXPECT_EQ(shown[0].Text,
              "Unable to dismount volume M: Perhaps it contains open files or is locked. Force dismount?");
    EXPECT_EQ(shown[1].Icon, TPromptIcon::Error);
    // rfind with position 0 only matches at the start, so this checks the text begins with the
    // phrase whatever detail follows.
    EXPECT_EQ(shown[1].Text.rfind("Unmounting volume failed", 0), 0u) << shown[1].Text;
    // The helper sets Rejected before clicking, so the result stays Rejected only if the dialog
    // did not accept.
    EXPECT_EQ(dialog.result(), QDialog::Rejected) << "the dialog stays open";
    EXPECT_EQ(ImageVolumeCount(), 1u);
    EXPECT_EQ(dialog.stImages->model()->rowCount(), 1);

    Prompts.Answers = {TPromptAnswer::Ok};
    // Agreeing shows only the question, and the forced unmount lets the dialog accept.
    EXPECT_EQ(unmount(dialog), 1u);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // The handle is closed only after the forced unmount, and the clock goes back to automatic
    // before the removal wait.
    CloseHandle(held);
    sim::SetManualClock(false);
    EXPECT_EQ(ImageVolumesAfterRemoval(), 0u);
}

// A volume without a letter in force (taken away here; never given is the same to the engine) has no letter
// text, and the force question names its image.
TEST_F(ImageDialogs, AVolumeWithoutALetterIsNamedByItsImage) {
    std::string created;
    ASSERT_TRUE(
        CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "bare.img"); }, created));
    MountImage(created, 'M');
    HANDLE held = CreateFileW(u"M:\\", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    // The list is read while only bare.img is mounted, so item 0 is its volume. Deleting its link
    // takes the letter away while the open handle keeps the volume in use.
    TOpenVolumeList volumes(ovfImageVolumes);
    ASSERT_EQ(volumes.Count(), 1u);
    ASSERT_TRUE(VolkitDeleteLink(volumes.GetItem(0).GetHandle(), 0));
    // A second image mounted and never given a letter.
    std::string never;
    ASSERT_TRUE(CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "never.img"); }, never));
    MountResult result{};
    // This image is mounted straight through the library, and unlike MountImage it is given no
    // letter.
    ASSERT_TRUE(VolkitMountImage(Utf8ToUtf16(never).c_str(), MEMV_MOUNT_REMOVABLE, &result));

    TfmUnmountImage dialog(nullptr);
    QAbstractItemModel& rows = *dialog.stImages->model();
    ASSERT_EQ(rows.rowCount(), 2);
    int bare = -1;
    for (int row = 0; row < 2; row++) {
        // Neither row has letter text. The row of bare.img is found by its image path in column 2,
        // since no row order is assumed.
        EXPECT_EQ(rows.index(row, 0).data().toString(), QString()) << row;
        if (rows.index(row, 2).data().toString().toStdString() == created) bare = row;
    }
    ASSERT_GE(bare, 0);
    dialog.stImages->setCurrentIndex(rows.index(bare, 0));
    sim::SetManualClock(true);
    Prompts.Answers = {TPromptAnswer::Ok};
    // One box appears, the force question. With no letter to name, it names the volume by its
    // image path.
    ASSERT_EQ(ClickOkWithTheClockMoving(dialog), 1u);
    EXPECT_EQ(Prompts.Shown().back().Text,
              "Unable to dismount volume " + created + " Perhaps it contains open files or is locked. Force dismount?");
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    CloseHandle(held);
    sim::SetManualClock(false);
}

// The main window reloads the list after an eject: the rows follow the engine's volumes.
TEST_F(ImageDialogs, RefreshListRebuildsTheRows) {
    std::string first, second;
    for (std::string* name : {&first, &second}) {
        // Comparing the pointer picks each image's file name for the string it fills.
        const std::string file = kImages + (name == &first ? "one.img" : "two.img");
        ASSERT_TRUE(CreateImage([&](TfmCreateImage& dialog) { SetName(*dialog.feFileName, file); }, *name));
    }
    MountImage(first, 'M');
    MountImage(second, 'N');
    TfmUnmountImage dialog(nullptr);
    ASSERT_EQ(dialog.stImages->model()->rowCount(), 2);
    dialog.stImages->setCurrentIndex(dialog.stImages->model()->index(0, 0));
    EXPECT_TRUE(dialog.fmModalButtons->btOk->isEnabled());

    // M is unmounted outside the dialog, so the dialog's rows are stale until RefreshList runs.
    TOpenVolumeList now(ovfImageVolumes);
    for (size_t i = 0; i < now.Count(); i++)
        if (now.GetItem(i).GetLetter() == 'M') now.GetItem(i).Unmount(true);
    // Settle runs before RefreshList so the engine's list no longer holds M when the dialog reads
    // it again.
    Settle();
    dialog.RefreshList();
    QAbstractItemModel& rows = *dialog.stImages->model();
    ASSERT_EQ(rows.rowCount(), 1);
    EXPECT_EQ(rows.index(0, 0).data().toString().toStdString(), "N:");
    EXPECT_EQ(rows.index(0, 2).data().toString().toStdString(), second);
    EXPECT_FALSE(dialog.fmModalButtons->btOk->isEnabled()) << "the selection went with the rows";
}

} // namespace imagedialogs_test
