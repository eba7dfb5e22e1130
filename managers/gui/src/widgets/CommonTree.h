#pragma once
// The set-up every list of the program shares: whole rows selected (a right click selects too), no focus
// rectangle, the selection shown when the list has no focus, no root decoration and no tree lines, a
// visible header whose last column takes the free width. Each row carries one 64-bit value, the object or
// number it stands for, under kNodeValueRole.
#include <QTreeView>

#include <cstdint>

inline constexpr int kNodeValueRole = Qt::UserRole + 1;

class TLazVirtualStringTree : public QTreeView {
    Q_OBJECT
public:
    explicit TLazVirtualStringTree(QWidget* parent = nullptr);

    // Gives any tree view the set-up above.
    static void Setup(QTreeView& view);

    // The row's value (0 when none), and setting it in the model.
    static uint64_t GetNodeValue(const QModelIndex& index);
    static bool SetNodeValue(QAbstractItemModel& model, const QModelIndex& index, uint64_t value);

signals:
    // A double click that hit a row.
    void nodeDoubleClicked(const QModelIndex& index);
};
