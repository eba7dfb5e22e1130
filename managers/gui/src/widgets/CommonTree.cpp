/*
 * Gives a tree view the look of a flat list of rows, and keeps one 64-bit value per row. The
 * constructor runs Setup on itself, so TLazVirtualStringTree and any other view passed to Setup
 * look alike. The value sits in column 0 under kNodeValueRole, and both accessors reach it from a
 * cell in any column of the row.
 */
#include "CommonTree.h"

#include <QHeaderView>
#include <QStyledItemDelegate>

namespace {

// Paints cells as the style does, without the focus rectangle.
class TNoFocusDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem plain(option);
        // The option is const, so a copy drops the focus flag before the base delegate paints it.
        plain.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, plain, index);
    }
};

} // namespace

TLazVirtualStringTree::TLazVirtualStringTree(QWidget* parent) : QTreeView(parent) {
    Setup(*this);
    connect(this, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        // A double click below the last row gives an invalid index, and it is not passed on.
        if (index.isValid()) emit nodeDoubleClicked(index);
    });
}

void TLazVirtualStringTree::Setup(QTreeView& view) {
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setAllColumnsShowFocus(true);
    view.setRootIsDecorated(false);
    view.setItemsExpandable(false);
    view.setUniformRowHeights(true);
    view.setItemDelegate(new TNoFocusDelegate(&view));
    view.header()->setVisible(true);
    view.header()->setStretchLastSection(true);
    view.header()->setSectionsMovable(false);
    view.setAnimated(false);
    // The selection keeps its colour when the list has no focus.
    QPalette palette = view.palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    view.setPalette(palette);
}

uint64_t TLazVirtualStringTree::GetNodeValue(const QModelIndex& index) {
    // A row without the value gives an invalid QVariant, which converts to 0.
    return index.sibling(index.row(), 0).data(kNodeValueRole).toULongLong();
}

bool TLazVirtualStringTree::SetNodeValue(QAbstractItemModel& model, const QModelIndex& index, uint64_t value) {
    return model.setData(index.sibling(index.row(), 0), QVariant::fromValue<qulonglong>(value), kNodeValueRole);
}
