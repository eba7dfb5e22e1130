// The add or edit disk dialog's advanced properties (the hand-over, the enabling, the period and label
// checks), the folder names and the machine's facts.
#include "AddDiskFixture.h"

namespace adddisk_test {

// Cancel hands nothing back; OK copies every property, also of disabled controls.
TEST_F(AddDiskTest, AdvancedPropertiesCancelKeepsOkCopies) {
    TfmAddDisk dialog(nullptr, 0, machine_.Facts());
    dialog.SetFileSystem(fsNTFS);
    dialog.FVolumeLabel = "Data";
    dialog.FClusterSize = 8192;
    dialog.FNumaNode = 1;
    dialog.FAutoFlushInterval = 60;
    QTimer::singleShot(0, [] {
        auto* settings = qobject_cast<TfmAddDiskMoreSettings*>(QApplication::activeModalWidget());
        ASSERT_NE(settings, nullptr);
        settings->leVolumeLabel->setText("Changed");
        settings->fmModalButtons->btCancel->click();
    });
    dialog.btAdvancedClick();
    EXPECT_EQ(dialog.FVolumeLabel, "Data");

    QTimer::singleShot(0, [] {
        auto* settings = qobject_cast<TfmAddDiskMoreSettings*>(QApplication::activeModalWidget());
        ASSERT_NE(settings, nullptr);
        EXPECT_TRUE(settings->leVolumeLabel->isEnabled());
        EXPECT_TRUE(settings->cbEnableCompression->isEnabled());
        EXPECT_FALSE(settings->cbAutoFlush->isEnabled()); // no image
        EXPECT_EQ(settings->cmbClusterSize->currentText(), "8K");
        EXPECT_EQ(settings->cmbNumaNode->currentText(), "1");
        settings->leVolumeLabel->setText(QString(32, QLatin1Char('x')));
        settings->cbEnableCompression->setChecked(true);
        settings->cmbClusterSize->setCurrentIndex(1);
        settings->cbSpecificNumaOnly->setChecked(true);
        settings->cbAutoFlush->setChecked(true); // disabled, still handed back
        settings->fmModalButtons->btOk->click();
    });
    dialog.btAdvancedClick();
    EXPECT_EQ(dialog.FVolumeLabel, std::string(32, 'x'));
    EXPECT_TRUE(dialog.FCompressed);
    EXPECT_EQ(dialog.FClusterSize, 512u);
    EXPECT_EQ(dialog.FNumaNode, 1u);
    EXPECT_TRUE(dialog.FNumaNodeOnly);
    EXPECT_TRUE(dialog.FAutoFlush);
    EXPECT_EQ(dialog.FAutoFlushInterval, 60u);
}

TEST_F(AddDiskTest, AdvancedEnablingFollowsTheDiskAndTheMachine) {
    struct Case {
        const char* name;
        std::optional<uint32_t> highest;
        bool windows8;
        int nodes;
        bool numa;
    };
    const Case cases[] = {
        {"two nodes", 1, true, 2, true},
        {"before Windows 6.2", 1, false, 2, false},
        {"the call fails", std::nullopt, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine_.HighestNode = c.highest;
        machine_.Windows8 = c.windows8;
        TfmAddDiskMoreSettings settings(nullptr, machine_.Facts());
        EXPECT_EQ(settings.cmbNumaNode->count(), c.nodes);
        EXPECT_EQ(settings.cmbNumaNode->isEnabled(), c.numa);
        EXPECT_EQ(settings.cbSpecificNumaOnly->isEnabled(), c.numa);
        settings.SetNumaNode(5);
        EXPECT_EQ(settings.cmbNumaNode->currentIndex(), -1);
        EXPECT_EQ(settings.NumaNode(), 5u) << "a node not listed is handed back as it came";
    }

    // The period field: only with an image saved at shutdown and while the box is ticked, at once on a click.
    TfmAddDiskMoreSettings settings(nullptr, machine_.Facts());
    settings.AutoFlushEnabled = true;
    settings.SetAutoFlushInterval(60);
    settings.UpdateControls();
    EXPECT_TRUE(settings.cbAutoFlush->isEnabled());
    EXPECT_FALSE(settings.seAutoFlushTime->isEnabled());
    settings.cbAutoFlush->click();
    EXPECT_TRUE(settings.seAutoFlushTime->isEnabled());
    settings.cbAutoFlush->click();
    EXPECT_FALSE(settings.seAutoFlushTime->isEnabled());
}

// The period field holds the day's range; a typed period outside it is refused, naming the field.
TEST_F(AddDiskTest, AdvancedRefusesAPeriodOutsideADay) {
    const struct {
        const char* typed;
        bool ticked;
        const char* message;
    } cases[] = {{"0", true, "A parameter is incorrect \"Save contents to associated image every, min 0\""},
                 {"1441", true, "A parameter is incorrect \"Save contents to associated image every, min 1441\""},
                 {"", true, "A parameter is incorrect \"Save contents to associated image every, min \""},
                 {"1", true, ""},
                 {"1440", true, ""},
                 {"0", false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        TfmAddDiskMoreSettings settings(nullptr, machine_.Facts());
        EXPECT_EQ(settings.seAutoFlushTime->minimum(), 1);
        EXPECT_EQ(settings.seAutoFlushTime->maximum(), 1440);
        settings.AutoFlushEnabled = true;
        settings.SetAutoFlush(c.ticked);
        settings.seAutoFlushTime->findChild<QLineEdit*>()->setText(QString::fromLatin1(c.typed));
        EXPECT_EQ(ClickOk(settings, *settings.fmModalButtons), c.message);
        EXPECT_EQ(settings.result(), *c.message ? QDialog::Rejected : QDialog::Accepted);
    }
    // A stored period outside the range is shown at its nearest end and handed back as it came until the
    // field is changed.
    TfmAddDiskMoreSettings settings(nullptr, machine_.Facts());
    settings.SetAutoFlushInterval(4294967295u);
    EXPECT_EQ(settings.seAutoFlushTime->value(), 1440);
    EXPECT_EQ(settings.AutoFlushInterval(), 4294967295u);
    settings.SetAutoFlushInterval(0);
    EXPECT_EQ(settings.seAutoFlushTime->value(), 1);
    EXPECT_EQ(settings.AutoFlushInterval(), 0u);
    settings.seAutoFlushTime->stepUp();
    EXPECT_EQ(settings.AutoFlushInterval(), 11u);
}

// The label holds 32 UTF-16 units. A stored label is cut to whole characters; a keystroke or paste that would
// pass the limit is refused whole and the label keeps what it held; a character outside the basic plane is
// never split.
TEST_F(AddDiskTest, AdvancedLabelKeepsItsLimitWhole) {
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // U+1F600, two units
    const QString thirty(30, QLatin1Char('a')), thirtyOne(31, QLatin1Char('a')), full(32, QLatin1Char('f'));
    TfmAddDiskMoreSettings settings(nullptr, machine_.Facts());
    settings.FormatOptionsEnabled = true;
    settings.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
    const struct {
        QString stored;
        QString shown;
    } stored[] = {
        {thirty + smile, thirty + smile},
        {thirtyOne + smile, thirtyOne},
        {thirtyOne + smile + "b", thirtyOne},
        {QString(40, QLatin1Char('x')), QString(32, QLatin1Char('x'))},
    };
    for (const auto& c : stored) {
        SCOPED_TRACE(c.stored.toStdString());
        settings.SetVolumeLabel(c.stored.toStdString());
        EXPECT_EQ(QString::fromStdString(settings.VolumeLabel()), c.shown);
    }

    QLineEdit* edit = settings.leVolumeLabel;
    const struct {
        const char* name;
        QString before;
        bool atStart; // the cursor at the start, else at the end
        QString typed, pasted;
        QString after;
    } input[] = {
        {"a key at the start of a full label", full, true, "X", {}, full},
        {"a key at the end of a full label", full, false, "X", {}, full},
        {"a key that fills it", thirtyOne, true, "X", {}, "X" + thirtyOne},
        {"a paste past the limit", QString(30, QLatin1Char('f')), true, {}, "NEW", QString(30, QLatin1Char('f'))},
        {"a paste that fits", QString(29, QLatin1Char('f')), true, {}, "NEW", "NEW" + QString(29, QLatin1Char('f'))},
        {"half a character's room", thirtyOne, false, {}, smile, thirtyOne},
        {"a character's room", thirty, false, {}, smile, thirty + smile},
    };
    for (const auto& c : input) {
        SCOPED_TRACE(c.name);
        edit->setText(c.before);
        edit->setFocus();
        QTest::keyClick(edit, c.atStart ? Qt::Key_Home : Qt::Key_End);
        if (!c.typed.isEmpty()) QTest::keyClicks(edit, c.typed);
        if (!c.pasted.isEmpty()) {
            QGuiApplication::clipboard()->setText(c.pasted);
            QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        }
        EXPECT_EQ(edit->text(), c.after);
        EXPECT_EQ(QString::fromStdString(settings.VolumeLabel()), c.after) << "valid UTF-8, no half character";
    }
}

TEST(AddDiskFolders, InvalidNamesAndBlankLines) {
    EXPECT_EQ(FindInvalidFolderName({"a", "b\\c", "d"}), std::nullopt);
    for (const char* bad : {"<", ">", ":", "\"", "/", "|", "?", "*"}) {
        EXPECT_EQ(FindInvalidFolderName({"ok", QString("x") + bad, "y?"}), QString("x") + bad);
    }
    EXPECT_EQ(WithoutBlankLines({"", " ", QString(QChar(31)), QString(QChar(32)) + "\t", " a ", "b"}),
              (QStringList{" a ", "b"}));
}

// What the program asks the machine: its NUMA nodes, and image files that are files, not folders.
TEST(AddDiskMachineFacts, FromTheMachine) {
    sim::MachineOptions options;
    options.Memory.NodePages = {256, 256};
    sim::Machine machine(options);
    const std::filesystem::path c = sim::HostDriveFolder('C');
    std::filesystem::create_directories(c / "Images" / "folder.img");
    std::ofstream(c / "Images" / "disk.img") << "data";
    guitest::RunAs(guitest::kAlice, [] {
        EXPECT_EQ(MachineHighestNumaNode(), std::optional<uint32_t>(1));
        EXPECT_TRUE(MachineImageFileExists("C:\\Images\\disk.img"));
        EXPECT_FALSE(MachineImageFileExists("C:\\Images\\folder.img"));
        EXPECT_FALSE(MachineImageFileExists("C:\\Images\
one.img"));
        EXPECT_FALSE(MachineImageFileExists(""));
        const std::set<char> free = TAddDiskMachine::System().FreeDriveLetters();
        EXPECT_EQ(free.count('C'), 0u);
    });
    machine.Shutdown();
}

} // namespace adddisk_test
