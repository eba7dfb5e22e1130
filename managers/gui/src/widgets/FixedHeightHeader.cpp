#include "FixedHeightHeader.h"

#include <QTreeView>

TFixedHeightHeader::TFixedHeightHeader(int height, QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setFixedHeight(height);
}

TFixedHeightHeader& TFixedHeightHeader::Install(QTreeView& tree, int height) {
    const QHeaderView& previous = *tree.header();
    auto* header = new TFixedHeightHeader(height, &tree);
    header->setSectionsMovable(previous.sectionsMovable());
    header->setStretchLastSection(previous.stretchLastSection());
    header->setDefaultAlignment(previous.defaultAlignment());
    header->setHighlightSections(previous.highlightSections());
    // The tree deletes the previous header and sets the clickable state from its sorting: it is kept.
    const bool clickable = previous.sectionsClickable();
    tree.setHeader(header);
    header->setSectionsClickable(clickable);
    return *header;
}

QSize TFixedHeightHeader::sizeHint() const {
    // A header whose height is no longer fixed is measured as Qt measures it.
    if (minimumHeight() != maximumHeight()) return QHeaderView::sizeHint();
    return {length(), maximumHeight()};
}
