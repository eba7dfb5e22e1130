#pragma once
// The language menu: one checkable item per built-in language, exclusive, each holding its language's name
// (never translated), and while a user's language file is in use one more item for it. A click on a built-in
// language restores the built-in languages when a file's language is in use, makes the language current and
// reports it; a language file loaded through LoadFile is reported as well, with no settings to store.
#include "core/Lang.h"

#include <QObject>
#include <QString>

class QAction;
class QActionGroup;
class QMenu;

class TLanguageMenu : public QObject {
    Q_OBJECT
public:
    TLanguageMenu(QMenu* Menu, lang::TLanguage& Language = lang::Lang(), QObject* Parent = nullptr);

    // Fills the menu from the engine's languages and clicks the current one (so the window is translated and
    // the settings stored at start-up).
    void Build();
    // Load Language: the file (a path of the machine) becomes the current language; its errors reach the
    // caller with nothing changed in the menu.
    void LoadFile(const QString& Path);

    QMenu* Menu() const { return FMenu; }
    // The item of the current language, null when none is checked.
    QAction* CheckedItem() const;

signals:
    // A language was chosen; Store: the settings are to be written (a built-in language).
    void LanguageChanged(bool Store);

private:
    void Choose(QAction* Item);
    void ShowCustomItem();
    void RemoveCustomItem();

    QMenu* FMenu;
    lang::TLanguage& FLanguage;
    QActionGroup* FGroup;
    QAction* FCustomItem = nullptr;
    QAction* FCustomSeparator = nullptr;
};
