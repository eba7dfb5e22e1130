/*
 * Fills a Qt menu with one checkable action per language the engine lists, all in one exclusive
 * group, plus an extra item while a language file is loaded. Build makes the items and clicks the
 * current one. A click goes through Choose, which switches the engine and emits
 * LanguageChanged(true); LoadFile emits LanguageChanged(false). The custom item and its separator
 * are added together and removed together by RemoveCustomItem.
 */
#include "LanguageMenu.h"

#include "FormTranslation.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include <vector>

TLanguageMenu::TLanguageMenu(QMenu* Menu, lang::TLanguage& Language, QObject* Parent)
    : QObject(Parent), FMenu(Menu), FLanguage(Language), FGroup(new QActionGroup(this)) {
    // Exclusive, so checking one item unchecks the one checked before.
    FGroup->setExclusive(true);
}

QAction* TLanguageMenu::CheckedItem() const { return FGroup->checkedAction(); }

void TLanguageMenu::Build() {
    // Items of an earlier Build leave the group and the menu before deletion, so a rebuild does
    // not list a language twice.
    for (QAction* item : FGroup->actions()) {
        FGroup->removeAction(item);
        FMenu->removeAction(item);
        delete item;
    }
    RemoveCustomItem();
    std::vector<std::u16string> names;
    FLanguage.ListLanguages(names);
    QAction* current = nullptr;
    for (const std::u16string& name : names) {
        // The name as the caption, with any "&" doubled so that it shows as written.
        QString caption = QString::fromStdU16String(name);
        caption.replace(QLatin1Char('&'), QLatin1String("&&"));
        QAction* item = FMenu->addAction(caption);
        item->setCheckable(true);
        item->setData(QString::fromStdU16String(name));
        // The name stays as written, whatever language the forms are translated into.
        item->setProperty(kNoTranslateProperty, true);
        FGroup->addAction(item);
        connect(item, &QAction::triggered, this, [this, item] { Choose(item); });
        if (name == FLanguage.CurrentName()) current = item;
    }
    // Triggering runs Choose, so start-up takes the same path as a click and the settings are
    // stored; when no name matches, nothing is checked.
    if (current != nullptr) current->trigger();
}

void TLanguageMenu::Choose(QAction* Item) {
    // The custom item's own handler keeps it checked, and the engine is left as it is.
    if (Item == FCustomItem) return;
    // The built-in languages are reloaded before the name is set, because the name comes from the
    // built-in list.
    if (FLanguage.CustomFileLoaded()) FLanguage.LoadFromResource();
    FLanguage.SetLanguage(Item->data().toString().toStdU16String());
    Item->setChecked(true);
    RemoveCustomItem();
    emit LanguageChanged(true);
}

void TLanguageMenu::LoadFile(const QString& Path) {
    try {
        FLanguage.LoadFromFile(Path.toStdU16String());
    } catch (...) {
        // A refused file may have restored the built-in languages: the menu and the window follow.
        if (!FLanguage.CustomFileLoaded() && FCustomItem != nullptr) {
            RemoveCustomItem();
            for (QAction* item : FGroup->actions())
                if (item->data().toString().toStdU16String() == FLanguage.CurrentName()) item->setChecked(true);
            emit LanguageChanged(false);
        }
        throw;
    }
    ShowCustomItem();
    // Store is false, so nothing is written to the settings for a file's language.
    emit LanguageChanged(false);
}

void TLanguageMenu::RemoveCustomItem() {
    // Each pointer is nulled once its action is scheduled for deletion, so a second call does
    // nothing.
    for (QAction** item : {&FCustomItem, &FCustomSeparator}) {
        if (*item == nullptr) continue;
        FGroup->removeAction(*item);
        FMenu->removeAction(*item);
        (*item)->deleteLater();
        *item = nullptr;
    }
}

void TLanguageMenu::ShowCustomItem() {
    if (FCustomItem == nullptr) {
        FCustomSeparator = FMenu->addSeparator();
        FCustomItem = FMenu->addAction(QString());
        FCustomItem->setCheckable(true);
        FCustomItem->setProperty(kNoTranslateProperty, true);
        FGroup->addAction(FCustomItem);
        connect(FCustomItem, &QAction::triggered, this, [this] { FCustomItem->setChecked(true); });
    }
    QString caption = QString::fromStdU16String(FLanguage.CurrentName());
    caption.replace(QLatin1Char('&'), QLatin1String("&&"));
    FCustomItem->setText(caption);
    FCustomItem->setChecked(true);
}
