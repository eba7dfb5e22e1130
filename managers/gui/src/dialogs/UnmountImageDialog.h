#pragma once
// The unmount-image dialog: the engine's image-backed volumes in a list; OK unmounts the selected one,
// offering a forced unmount when it is in use. The main window reloads the list when it has unmounted one of
// them on an eject while the dialog is up.
#include "core/OpenVolume.h"

#include <QDialog>

#include <memory>

class QLabel;
class TImageVolumeModel;
class TLazVirtualStringTree;
class TfmModalCtrl;

class TfmUnmountImage : public QDialog {
    Q_OBJECT
public:
    explicit TfmUnmountImage(QWidget* owner);
    ~TfmUnmountImage() override;

    // Reloads the engine's image-backed volumes and rebuilds the rows from them.
    void RefreshList();

    QLabel* lbInfo;
    TLazVirtualStringTree* stImages;
    TfmModalCtrl* fmModalButtons;

private:
    void stImagesChange();
    // Unmounts the selected volume: false keeps the dialog open (with the error shown).
    bool fmModalCtrlbtOkClick();
    // Unmounts without force; when that fails, asks whether to force it.
    static void DismountVolume(TOpenVolume& Volume);

    std::unique_ptr<TOpenVolumeList> FVolumes;
    TImageVolumeModel* FModel;
};
