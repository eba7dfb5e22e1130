/*
 * Lays out five option check boxes in a General group above the OK and Cancel pair, and translates
 * the form's captions. The dialog neither reads nor writes any setting itself: the opener sets the
 * public check boxes and reads them back. The launch caption is the one text built here, from a
 * formatted translation.
 */
#include "SettingsDialog.h"

#include "FormTranslation.h"
#include "ModalCtrl.h"

#include "core/Lang.h"
#include "core/TextFormat.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QVBoxLayout>

TfmSettings::TfmSettings(QWidget* owner)
    : QDialog(owner), gbGeneral(new QGroupBox(QStringLiteral("General"), this)), cbLoadWithWindows(new QCheckBox),
      cbAllowNonAdminModify(new QCheckBox(QStringLiteral("Allow non-privileged users to modify settings"))),
      cbSystemWideLinks(new QCheckBox(QStringLiteral("Global drive letters for RAM volumes "))),
      cbShowTrayIcon(new QCheckBox(QStringLiteral("Show icon in the notification area"))),
      cbAllowEject(new QCheckBox(QStringLiteral("Allows users to eject removable RAM disks in Explorer"))),
      fmModalButtons(new TfmModalCtrl(this)) {
    setObjectName(QStringLiteral("fmSettings"));
    setWindowTitle(QStringLiteral("Settings"));
    gbGeneral->setObjectName(QStringLiteral("gbGeneral"));
    cbLoadWithWindows->setObjectName(QStringLiteral("cbLoadWithWindows"));
    cbAllowNonAdminModify->setObjectName(QStringLiteral("cbAllowNonAdminModify"));
    cbSystemWideLinks->setObjectName(QStringLiteral("cbSystemWideLinks"));
    cbShowTrayIcon->setObjectName(QStringLiteral("cbShowTrayIcon"));
    cbAllowEject->setObjectName(QStringLiteral("cbAllowEject"));
    // The boxes are created without a parent; this layout makes the group box their parent when it
    // takes them.
    auto* boxes = new QVBoxLayout(gbGeneral);
    for (QCheckBox* box : {cbLoadWithWindows, cbAllowNonAdminModify, cbSystemWideLinks, cbShowTrayIcon, cbAllowEject})
        boxes->addWidget(box);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(gbGeneral);
    layout->addWidget(fmModalButtons, 0, Qt::AlignRight);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The launch caption is formatted, so the form's own translation leaves it to this.
    cbLoadWithWindows->setProperty(kNoTranslateProperty, true);
    // This runs after the layouts are built, so every box is already in the dialog's widget tree
    // when it is translated.
    TranslateComponentTree(this);
    // The pattern is translated with its %s intact, and only then is "Windows" filled in.
    const std::u16string launch =
        lang::FormatText(lang::Lang().Translate(u"Launch automatically with %s"), {u"Windows"});
    cbLoadWithWindows->setText(QString::fromUtf16(launch.data(), static_cast<qsizetype>(launch.size())));
}
