/*
 * Presents each disk as a seven-column table row. The row list holds plain pointers: Reset fills
 * it from a whole list, and VolumeListChanged appends or removes one row per list event. Each cell
 * is computed from the disk when the view asks for it, through IDiskFacts for sizes, file systems,
 * free space and the clock, with locale separators cached until the next refresh. State turns the
 * view's selection into the snapshot that drives the actions' enabled states, and
 * SetupDiskListView prepares the tree view that shows the model.
 */
#include "DiskListModel.h"

#include "CommonTree.h"
#include "FixedHeightHeader.h"
#include "Formatting.h"
#include "Translation.h"
#include "UsageGaugeDelegate.h"

#include "core/Lang.h"
#include "core/TextFormat.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTreeView>

#include <algorithm>
#include <cmath>

namespace {

// Sizes are shown in binary megabytes and truncated: 1,572,864 bytes gives 1.
constexpr uint64_t kBytesPerMB = 1048576;

// "%s: " and a translated text, formatted with the file name.
QString WithFileName(const std::string& fileName, const char* english, std::initializer_list<int64_t> numbers) {
    // The English text is translated first and then prefixed with "%s: ", so the file name is
    // always the first argument and the numbers follow it in order.
    const std::u16string name = QString::fromStdString(fileName).toStdU16String();
    const std::u16string format = u"%s: " + lang::Lang().Translate(QString::fromUtf8(english).toStdU16String());
    std::vector<lang::FormatArg> args{lang::FormatArg(name)};
    for (int64_t n : numbers) args.emplace_back(n);
    return QString::fromStdU16String(lang::FormatText(format, args));
}

// The save time selects the text: empty when there is no image file, the bare name when the time
// is 0, a saving notice when it is negative, and otherwise the minutes since that time.
QString ImageFileText(const TUserVolume& disk, TDateTime now) {
    if (disk.ImageFile.empty()) return {};
    if (disk.LastSaveTime == 0) return QString::fromStdString(disk.ImageFile);
    if (disk.LastSaveTime < 0) return WithFileName(disk.ImageFile, "Saving to image...", {});
    return WithFileName(disk.ImageFile, "Last updated %d minutes ago", {MinutesBetween(now, disk.LastSaveTime)});
}

QString LetterText(const TUserVolume& disk) {
    std::string root = disk.GetRootPath();
    // One trailing separator is dropped, so a root of "R:\" shows as "R:".
    if (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    return QString::fromStdString(root);
}

} // namespace

uint64_t VolumeSizeMB(const TUserVolume& disk, IDiskFacts& facts) {
    // An image-backed disk shows its file's size rather than its configured size; a zero or
    // negative byte count shows as 0.
    const int64_t bytes = disk.ImageFile.empty() ? disk.Size : facts.FileSize(disk.ImageFile);
    return bytes > 0 ? uint64_t(bytes) / kBytesPerMB : 0;
}

std::string VolumeFileSystemText(const TUserVolume& disk, IDiskFacts& facts) {
    if (!disk.ImageFile.empty()) return facts.FileSystemName(disk);
    // An index past the names table yields an empty text instead of reading out of range.
    return disk.FileSystem < std::size(FileSystemNames) ? FileSystemNames[disk.FileSystem] : std::string();
}

std::string VolumeFlagsText(const TUserVolume& disk) {
    std::string flags;
    if (disk.GetKind() == vkLogon && disk.GetWipeOnUnmount()) flags += 'W';
    if (disk.Removable) flags += 'R';
    if (disk.SaveToImage) flags += 'P';
    if (disk.Compressed) flags += 'C';
    if (disk.HddEmulation) flags += 'H';
    // The node number follows its letter, so a removable disk limited to node 1 gives "RN1".
    if (disk.NumaNodeOnly) flags += 'N' + std::to_string(disk.NumaNode);
    return flags;
}

int VolumeUsagePercent(const TUserVolume& disk, IDiskFacts& facts) {
    int64_t freeBytes = 0, totalBytes = 0;
    if (!disk.Mounted || !facts.DiskSpace(disk.GetRootPath(), freeBytes, totalBytes)) return -1;
    // An empty or inconsistent answer paints no gauge rather than a division by zero.
    if (totalBytes <= 0 || freeBytes < 0) return -1;
    // Free space is clamped to the total so the percentage cannot go below 0: a total of 1000 and
    // 250 free give lround(75.0) = 75.
    const uint64_t total = uint64_t(totalBytes), free = std::min(uint64_t(freeBytes), total);
    return int(std::lround(double(total - free) / double(total) * 100.0));
}

int64_t MinutesBetween(TDateTime a, TDateTime b) {
    // Through whole milliseconds, so that a span of exactly n minutes is not cut to n - 1 by rounding.
    const int64_t ms = std::llround(std::fabs(a - b) * 86400000.0);
    return ms / 60000;
}

QString FormatMB(uint64_t megabytes, const TLocaleSeparators& separators) {
    return QString::fromStdString(FormatNumbers(std::to_string(megabytes), separators));
}

const char* const TDiskListModel::kHeaders[kDiskColumnCount] = {"Letter", "Size (MB)", "Disk Usage", "File System",
                                                                "Flags",  "Creation",  "Image File"};
// Letter has 0, so it keeps the view's default width; the other widths are scaled by
// ScaleFromDesign.
const int TDiskListModel::kDesignWidths[kDiskColumnCount] = {0, 100, 125, 100, 75, 162, 150};

TDiskListModel::TDiskListModel(IDiskFacts& facts, std::vector<QIcon> images, QObject* parent)
    : QAbstractTableModel(parent), FFacts(facts), FImages(std::move(images)) {}

int TDiskListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(FNodes.size()); }

int TDiskListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kDiskColumnCount; }

const TLocaleSeparators& TDiskListModel::Separators() const {
    // Read once and reused until Refresh or Reset clears the cache; the field is mutable because
    // data() is const.
    if (!FSeparators) FSeparators = FFacts.Separators();
    return *FSeparators;
}

QString TDiskListModel::CellText(const TUserVolume& disk, int column) const {
    switch (column) {
    case dcLetter: return LetterText(disk);
    case dcSize: return FormatMB(VolumeSizeMB(disk, FFacts), Separators());
    case dcFileSystem: return QString::fromStdString(VolumeFileSystemText(disk, FFacts));
    case dcFlags: return QString::fromStdString(VolumeFlagsText(disk));
    case dcCreation: return Tr(disk.GetKind() == vkLogon ? "At Logon" : "At Startup");
    case dcImageFile: return ImageFileText(disk, FFacts.Now());
    default: return {};
    }
}

QVariant TDiskListModel::data(const QModelIndex& index, int role) const {
    const TUserVolume* disk = NodeVolume(index);
    if (!disk) return {};
    switch (role) {
    case Qt::DisplayRole: return CellText(*disk, index.column());
    case Qt::DecorationRole: {
        if (index.column() != dcLetter) return {};
        // The mounted-state icon appears only in the Letter column, and an image list too short
        // for the index gives no icon.
        const size_t image = disk->Mounted ? kImageMounted : kImageUnmounted;
        return image < FImages.size() ? QVariant(FImages[image]) : QVariant();
    }
    case kUsagePercentRole: {
        if (index.column() != dcUsage) return {};
        const int percent = VolumeUsagePercent(*disk, FFacts);
        // -1 becomes an empty QVariant, which tells the gauge delegate to paint nothing.
        return percent < 0 ? QVariant() : QVariant(percent);
    }
    // The disk's address travels as an integer, so it is valid only while the disk is still in the
    // list.
    case kNodeValueRole: return QVariant::fromValue<quint64>(reinterpret_cast<quintptr>(disk));
    default: return {};
    }
}

QVariant TDiskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kDiskColumnCount)
        return {};
    return Tr(kHeaders[section]);
}

void TDiskListModel::VolumeListChanged(TCommonUserVolume& disk, TListNotification action) {
    // Events for objects that are not TUserVolume are ignored, so FNodes only ever holds
    // TUserVolume pointers.
    auto* volume = dynamic_cast<TUserVolume*>(&disk);
    if (!volume) return;
    if (action == lnAdded) {
        const int row = int(FNodes.size());
        beginInsertRows({}, row, row);
        FNodes.push_back(volume);
        endInsertRows();
    } else if (action == lnDeleted) {
        const int row = RowOf(volume);
        // A deletion for a disk that has no row changes nothing; any other notification falls
        // through untouched.
        if (row < 0) return;
        beginRemoveRows({}, row, row);
        FNodes.erase(FNodes.begin() + row);
        endRemoveRows();
    }
}

void TDiskListModel::Reset(const TUserVolumeList& list) {
    beginResetModel();
    // The separators cache is cleared along with the rows, so the rebuilt rows read the locale
    // again.
    FSeparators.reset();
    FNodes.clear();
    for (size_t i = 0; i < list.Count(); ++i) FNodes.push_back(&list.GetItem(i));
    endResetModel();
}

TUserVolume* TDiskListModel::NodeVolume(const QModelIndex& index) const {
    // Indexes from another model, or rows left over from before a removal, give null instead of a
    // stale pointer.
    if (!index.isValid() || index.model() != this || index.row() < 0 || size_t(index.row()) >= FNodes.size())
        return nullptr;
    return FNodes[size_t(index.row())];
}

int TDiskListModel::RowOf(const TUserVolume* disk) const {
    auto it = std::find(FNodes.begin(), FNodes.end(), disk);
    return it == FNodes.end() ? -1 : int(it - FNodes.begin());
}

std::vector<TUserVolume*> TDiskListModel::SelectedVolumes(const QItemSelectionModel& selection) const {
    std::vector<TUserVolume*> disks;
    for (size_t row = 0; row < FNodes.size(); ++row) {
        // Rows are tested one by one against the root, so the result is in row order whatever
        // order the user clicked them.
        if (selection.isRowSelected(int(row), {})) disks.push_back(FNodes[row]);
    }
    return disks;
}

size_t TDiskListModel::SelectedMountedCount(const QItemSelectionModel& selection) const {
    size_t count = 0;
    for (TUserVolume* disk : SelectedVolumes(selection)) count += disk->Mounted ? 1 : 0;
    return count;
}

TDiskListState TDiskListModel::State(const QItemSelectionModel& selection, bool canControl, bool elevated) const {
    TDiskListState state;
    state.CanControl = canControl;
    state.Elevated = elevated;
    state.DiskCount = FNodes.size();
    const std::vector<TUserVolume*> selected = SelectedVolumes(selection);
    state.SelectedCount = selected.size();
    state.SelectedMountedCount = SelectedMountedCount(selection);
    return state;
}

void TDiskListModel::Refresh() {
    FSeparators.reset();
    // With no rows, index(-1, …) would be invalid, so no change is signalled.
    if (FNodes.empty()) return;
    emit dataChanged(index(0, 0), index(int(FNodes.size()) - 1, kDiskColumnCount - 1));
}

void TDiskListModel::Retranslate() {
    // Header texts are fetched again and then every cell, since both go through Tr when they are
    // shown.
    emit headerDataChanged(Qt::Horizontal, 0, kDiskColumnCount - 1);
    Refresh();
}

int ScaleFromDesign(const QWidget& widget, int designPixels) {
    // Design pixels are at 120 dpi: 100 of them become 80 at 96 dpi and 120 at 144 dpi.
    return int(std::lround(designPixels * widget.logicalDpiX() / 120.0));
}

TUsageGaugeDelegate& SetupDiskListView(QTreeView& view) {
    // The fixed-height header is installed only once, so calling this again on the same view keeps
    // the existing header.
    if (!qobject_cast<TFixedHeightHeader*>(view.header())) TFixedHeightHeader::Install(view, ScaleFromDesign(view, 32));
    TLazVirtualStringTree::Setup(view);
    auto* delegate = new TUsageGaugeDelegate(&view);
    QAbstractItemDelegate* previous = view.itemDelegate();
    view.setItemDelegate(delegate);
    // The old delegate is deleted only when the view owns it, and deleteLater lets any pending
    // paint finish first.
    if (previous && previous->parent() == &view) previous->deleteLater();
    view.setSortingEnabled(false);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView& header = *view.header();
    header.setFixedHeight(ScaleFromDesign(view, 32));
    header.setSectionsClickable(false);
    header.setStretchLastSection(false);
    for (int column = 0; column < kDiskColumnCount; ++column) {
        if (TDiskListModel::kDesignWidths[column] > 0)
            view.setColumnWidth(column, ScaleFromDesign(view, TDiskListModel::kDesignWidths[column]));
    }
    // Only the Image File column stretches, because stretching the last section is turned off
    // above.
    header.setSectionResizeMode(dcImageFile, QHeaderView::Stretch);
    return *delegate;
}
