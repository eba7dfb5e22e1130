/*
 * Lists the engine's image-backed volumes in a three-column table and unmounts the selected one on
 * OK. TOpenVolumeList owns the volumes, while TImageVolumeModel keeps pointers into it together
 * with captions read at load time. So the rows are cleared before the list is refreshed and loaded
 * again afterwards. An unmount that fails is retried with force when the user agrees; declining,
 * or any other error, keeps the dialog open.
 */
#include "UnmountImageDialog.h"

#include "CommonTree.h"
#include "Formatting.h"
#include "MessageBoxes.h"
#include "ModalCtrl.h"
#include "SilentAbort.h"
#include "Translation.h"

#include "core/Utf8Text.h"
#include "core/VolumeError.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include <vector>

namespace {

// The volume's letter followed by ":"; a volume without a letter in force has no text for it.
QString LetterText(const TOpenVolume& volume) {
    // This text serves both as the first column and as the volume's name in the force question.
    return volume.HasLetter() ? QString(QChar(volume.GetLetter())) + QLatin1Char(':') : QString();
}

// How the force question names a volume: its letter, else its image file.
std::u16string VolumeName(const TOpenVolume& volume) {
    const QString letter = LetterText(volume);
    return Utf16(letter.isEmpty() ? QString::fromStdString(volume.GetImageFilePath()) : letter);
}

} // namespace

// The rows of the list: one per entry of the volume list, its texts read once when the rows are built.
class TImageVolumeModel final : public QAbstractTableModel {
public:
    explicit TImageVolumeModel(QObject* parent) : QAbstractTableModel(parent) {}

    // Volume points into the list the rows were loaded from; Texts are the letter, size and image
    // path columns, in that order.
    struct TRow {
        TOpenVolume* Volume;
        QString Texts[3];
    };

    void Load(const TOpenVolumeList& volumes) {
        beginResetModel();
        FRows.clear();
        for (size_t i = 0; i < volumes.Count(); i++) {
            TOpenVolume& volume = volumes.GetItem(i);
            // Whole megabytes, rounded down: 1610612736 bytes give 1536, and anything under
            // 1048576 bytes shows as 0.
            const uint64_t sizeMB = volume.Info.VolumeSize / 1048576;
            FRows.push_back({&volume,
                             {LetterText(volume), QString::fromStdString(FormatNumbers(std::to_string(sizeMB))),
                              QString::fromStdString(volume.GetImageFilePath())}});
        }
        endResetModel();
    }

    void Clear() {
        beginResetModel();
        FRows.clear();
        endResetModel();
    }

    // at() throws std::out_of_range for a row outside the loaded rows.
    TOpenVolume& Volume(int row) const { return *FRows.at(static_cast<size_t>(row)).Volume; }
    void SetIcon(const QIcon& icon) { FIcon = icon; }

    int rowCount(const QModelIndex& parent = {}) const override {
        // This is a flat table: only the invisible root has rows.
        return parent.isValid() ? 0 : static_cast<int>(FRows.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 3; }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        if (role == Qt::DisplayRole) return FRows[static_cast<size_t>(index.row())].Texts[index.column()];
        // Every row shows the same drive icon, and only in the letter column.
        if (role == Qt::DecorationRole && index.column() == 0) return FIcon;
        return {};
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
        static const char* const kCaptions[] = {"Drive Letter", "Size (MB)", "Image File"};
        return section >= 0 && section < 3 ? Tr(kCaptions[section]) : QVariant();
    }

private:
    std::vector<TRow> FRows;
    QIcon FIcon;
};

TfmUnmountImage::TfmUnmountImage(QWidget* owner)
    : QDialog(owner), lbInfo(new QLabel(Tr("Currently mounted images"), this)),
      stImages(new TLazVirtualStringTree(this)), fmModalButtons(new TfmModalCtrl(this)),
      FVolumes(std::make_unique<TOpenVolumeList>(ovfImageVolumes)), FModel(new TImageVolumeModel(this)) {
    setObjectName(QStringLiteral("fmUnmountImage"));
    setWindowTitle(Tr("Unmount Image"));
    setModal(true);

    FModel->SetIcon(style()->standardIcon(QStyle::SP_DriveHDIcon));
    FModel->Load(*FVolumes);
    stImages->setObjectName(QStringLiteral("stImages"));
    stImages->setModel(FModel);
    // With single selection, the OK loop below unmounts at most one volume.
    stImages->setSelectionMode(QAbstractItemView::SingleSelection);
    stImages->header()->setStretchLastSection(false);
    stImages->header()->resizeSection(0, 150);
    stImages->header()->resizeSection(1, 150);
    stImages->header()->resizeSection(2, 240);
    stImages->header()->setSectionResizeMode(2, QHeaderView::Stretch);
    stImages->setMinimumSize(150 + 150 + 240 + 4, 160);
    lbInfo->setBuddy(stImages);
    // OK is enabled only while a row is selected; stImagesChange keeps this up to date.
    fmModalButtons->SetOkEnabled(false);
    fmModalButtons->OnOk = [this] { return fmModalCtrlbtOkClick(); };

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lbInfo);
    layout->addWidget(stImages, 1);
    layout->addWidget(fmModalButtons, 0, Qt::AlignRight);

    connect(stImages->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TfmUnmountImage::stImagesChange);
}

TfmUnmountImage::~TfmUnmountImage() = default;

void TfmUnmountImage::RefreshList() {
    // The rows let go of the old entries before the list frees them.
    FModel->Clear();
    FVolumes->Refresh();
    FModel->Load(*FVolumes);
    // A model reset drops the view's selection, so the OK button is re-evaluated after reloading.
    stImagesChange();
}

void TfmUnmountImage::stImagesChange() { fmModalButtons->SetOkEnabled(stImages->selectionModel()->hasSelection()); }

bool TfmUnmountImage::fmModalCtrlbtOkClick() {
    try {
        for (const QModelIndex& index : stImages->selectionModel()->selectedRows()) {
            // A copy: the list may be reloaded while the force question is up (an eject of this very volume).
            TOpenVolume volume = FModel->Volume(index.row());
            DismountVolume(volume);
        }
        return true;
    } catch (const ESilentAbort&) {
        return false;
    } catch (const std::exception& error) {
        ShowError(error.what());
        return false;
    }
}

void TfmUnmountImage::DismountVolume(TOpenVolume& Volume) {
    try {
        Volume.Unmount(false);
    } catch (const EVolumeError&) {
        // The question names the volume, for example "E:", or its image path when it has no
        // letter. Declining rethrows the original volume error, and an error from the forced
        // unmount propagates as well.
        if (!ConfirmWarning(Tr("Unable to dismount volume %s Perhaps it contains open files or is locked. Force "
                               "dismount?",
                               {VolumeName(Volume)})
                                .toStdString()))
            throw;
        Volume.Unmount(true);
    }
}
