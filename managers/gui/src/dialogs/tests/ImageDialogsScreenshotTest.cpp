// The image dialogs' pictures, light and dark, and the dialogs shown in the built-in languages.
#include "ImageDialogsFixture.h"

namespace imagedialogs_test {

TEST_F(ImageDialogs, Screenshots) {
    std::string created;
    ASSERT_TRUE(
        CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "shown.img"); }, created));
    MountImage(created, 'M');

    TfmCreateImage create(nullptr);
    create.GetDiskSpace = [](const std::string&, int64_t& freeBytes) {
        freeBytes = 120 * 1073741824LL;
        return true;
    };
    SetName(*create.feFileName, kImages + "new.img");
    create.leLabel->setText("IMAGES");
    TfmMountImage mount(nullptr);
    SetName(*mount.feFileName, created);
    TfmUnmountImage unmount(nullptr);
    unmount.stImages->setCurrentIndex(unmount.stImages->model()->index(0, 0));
    const std::pair<QDialog*, const char*> shots[] = {
        {&create, "create-image-en"}, {&mount, "mount-image-en"}, {&unmount, "unmount-image-en"}};
    for (const auto& [dialog, file] : shots) {
        dialog->show();
        QApplication::processEvents();
        const QImage image = dialog->grab().toImage();
        EXPECT_GT(image.width(), 300);
        EXPECT_TRUE(guitest::MatchesStoredPicture(image, QString::fromUtf8(file)));
        dialog->hide();
    }
    guitest::TDarkScope dark;
    for (const auto& [dialog, file] : shots) {
        SCOPED_TRACE(file);
        dialog->show();
        QApplication::processEvents();
        const QImage image = dialog->grab().toImage();
        EXPECT_TRUE(guitest::MatchesStoredPicture(image, QString::fromUtf8(file) + QStringLiteral("-dark")));
        EXPECT_EQ(guitest::LightBlocks(image, guitest::IconPlaces(dialog)), 0);
        dialog->hide();
    }
    // The shown volume goes through the dialog, and its removal is waited for as the library learns of it: the
    // fixture's own clean-up does not wait for the library's thread.
    unmount.fmModalButtons->btOk->click();
    EXPECT_EQ(ImageVolumesAfterRemoval(), 0u);
}

// The image dialogs in the languages with the longest texts and in Japanese, owned by the main window: each
// opens on the screen, widened, with every text (the unmount list's headers too) whole, light and dark.
TEST_F(ImageDialogs, ShownInLanguages) {
    std::string created;
    ASSERT_TRUE(
        CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "shown.img"); }, created));
    MountImage(created, 'M');
    const auto icons = [](QWidget* window) { return guitest::IconPlaces(window); };
    guitest::ShowInLanguages(
        "create-image",
        [](QWidget* owner) {
            auto create = std::make_unique<TfmCreateImage>(owner);
            create->GetDiskSpace = [](const std::string&, int64_t& freeBytes) {
                freeBytes = 120 * 1073741824LL;
                return true;
            };
            SetName(*create->feFileName, kImages + "new.img");
            create->leLabel->setText("IMAGES");
            return create;
        },
        icons);
    guitest::ShowInLanguages(
        "mount-image",
        [&](QWidget* owner) {
            auto mount = std::make_unique<TfmMountImage>(owner);
            SetName(*mount->feFileName, created);
            return mount;
        },
        icons);
    guitest::ShowInLanguages(
        "unmount-image",
        [](QWidget* owner) {
            auto unmount = std::make_unique<TfmUnmountImage>(owner);
            unmount->stImages->setCurrentIndex(unmount->stImages->model()->index(0, 0));
            return unmount;
        },
        icons);
    TfmUnmountImage unmount(nullptr);
    unmount.show();
    QApplication::processEvents();
    unmount.stImages->setCurrentIndex(unmount.stImages->model()->index(0, 0));
    unmount.fmModalButtons->btOk->click();
    EXPECT_EQ(ImageVolumesAfterRemoval(), 0u);
}

} // namespace imagedialogs_test
