#pragma once
// The disk list of the main window: one row per configured disk, in the order the disks were added to the
// list, with the disk object as the row's value (not owned). The rows follow the list's change events, not
// the list itself, so a row goes before its disk is freed. Texts are translated when they are asked for, so
// a change of language only needs a repaint (Retranslate).
#include "DiskActions.h"
#include "DiskFacts.h"

#include "core/UserVolumeList.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QItemSelectionModel;
class QTreeView;
class TUsageGaugeDelegate;

enum TDiskColumn : int {
    dcLetter = 0,
    dcSize = 1,
    dcUsage = 2,
    dcFileSystem = 3,
    dcFlags = 4,
    dcCreation = 5,
    dcImageFile = 6,
    kDiskColumnCount = 7
};

// The usage column's fill in percent (an int from 0 to 100), absent when no gauge is painted.
inline constexpr int kUsagePercentRole = Qt::UserRole + 2;

// Indexes into the main window's image list.
inline constexpr int kImageMounted = 2;
inline constexpr int kImageUnmounted = 3;

// The size shown: the image file's size when the disk has one, else the disk's size; whole MB.
uint64_t VolumeSizeMB(const TUserVolume& disk, IDiskFacts& facts);
// With an image file the mounted root's file system (empty when not mounted), else the configured one.
std::string VolumeFileSystemText(const TUserVolume& disk, IDiskFacts& facts);
// W (logon disk wiped on unmount), R, P, C, H, N<node>, in this order.
std::string VolumeFlagsText(const TUserVolume& disk);
// The used part of the root in percent, or -1 when the disk is unmounted or its space cannot be read.
int VolumeUsagePercent(const TUserVolume& disk, IDiskFacts& facts);
// The whole minutes between two date-times.
int64_t MinutesBetween(TDateTime a, TDateTime b);
// A number of MB with the thousands separator.
QString FormatMB(uint64_t megabytes, const TLocaleSeparators& separators);

class TDiskListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // `images`: the main window's image list (kImageMounted and kImageUnmounted are used).
    TDiskListModel(IDiskFacts& facts, std::vector<QIcon> images, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The list's change event: added gives a new last row, deleted removes the first row of that disk,
    // extracted changes nothing.
    void VolumeListChanged(TCommonUserVolume& disk, TListNotification action);
    // One row per disk of the list, in its order (for a list filled before the model existed).
    void Reset(const TUserVolumeList& list);

    // The disk of a row (null for an invalid index).
    TUserVolume* NodeVolume(const QModelIndex& index) const;
    // The row of a disk, -1 when it has none.
    int RowOf(const TUserVolume* disk) const;
    // The selected disks, in list order (the order the tree walks its nodes).
    std::vector<TUserVolume*> SelectedVolumes(const QItemSelectionModel& selection) const;
    size_t SelectedMountedCount(const QItemSelectionModel& selection) const;
    // What the actions' rules look at, for the selection and the window's two facts.
    TDiskListState State(const QItemSelectionModel& selection, bool canControl, bool elevated) const;

    // Every cell is asked again: mounted states, save times, usage, and the locale's separators.
    void Refresh();
    // The headers and texts again, in the current language.
    void Retranslate();

    // The header texts in English (each passes the translation when shown).
    static const char* const kHeaders[kDiskColumnCount];
    // Column widths at the window's design density of 120 pixels per inch; 0: the view's default.
    static const int kDesignWidths[kDiskColumnCount];

    // The texts of one cell, as data() gives them.
    QString CellText(const TUserVolume& disk, int column) const;

private:
    const TLocaleSeparators& Separators() const;

    IDiskFacts& FFacts;
    // The separators read for the cells since the last refresh: the locale is asked once per refresh, not
    // once per painted cell.
    mutable std::optional<TLocaleSeparators> FSeparators;
    std::vector<QIcon> FImages;
    std::vector<TUserVolume*> FNodes;
};

// The disk tree's set-up: the common list set-up, widths and header height scaled from the design density to
// the view's, the image-file column taking the free width, no sorting, several rows selectable, a popup menu
// on request, and the gauge delegate (owned by the view, returned for its theme).
TUsageGaugeDelegate& SetupDiskListView(QTreeView& view);
// `designPixels` at 120 pixels per inch, for the view's density.
int ScaleFromDesign(const QWidget& widget, int designPixels);
