#pragma once
// The main window's actions (the action list alMain): one QAction each, named as the window knows it, with its
// caption, hint, image and shortcut, so that the tool bar and the menus share them.
#include <QIcon>
#include <QString>

#include <vector>

class QAction;
class QObject;

struct TActionSpec {
    const char* Name;
    const char* Category;
    const char* Caption;
    const char* Hint; // empty: none
    int Image;        // index into the window's images, -1: none
    int Shortcut;     // a Qt key combination, 0: none
};

// Every action of the list, in its order.
const std::vector<TActionSpec>& MainActionSpecs();

class TMainActions {
public:
    // Makes the actions as children of the owner; images index into the list given.
    TMainActions(QObject* owner, const std::vector<QIcon>& images);
    // The action of the name; null for an unknown one.
    QAction* Find(const char* name) const;
    const std::vector<QAction*>& All() const { return FActions; }

private:
    std::vector<QAction*> FActions;
};
