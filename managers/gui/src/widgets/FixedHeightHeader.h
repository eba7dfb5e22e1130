#pragma once
// A horizontal header of a fixed height. Its size hint is that height and the sections' length: Qt's own
// measures every section's text in a bold face, only to find the height the header is fixed to, and loading
// that face is a large part of the first text a window measures. Sections are measured as Qt measures them.
#include <QHeaderView>

class QTreeView;

class TFixedHeightHeader : public QHeaderView {
    Q_OBJECT
public:
    TFixedHeightHeader(int height, QWidget* parent = nullptr);

    // Puts a header of the height in the tree's place, with the settings of the header it replaces.
    static TFixedHeightHeader& Install(QTreeView& tree, int height);

    QSize sizeHint() const override;
};
