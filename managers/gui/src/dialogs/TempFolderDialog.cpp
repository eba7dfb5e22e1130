/*
 * Edits the user's TEMP and TMP variables through two editable combo boxes that share a list of
 * remembered folders. The constructor reads the current values, if any, and offers the history
 * from the comma text it is given. OK writes both values through WriteVariables, and only after
 * that succeeds does it rebuild the history. The new history is sorted without case duplicates and
 * gains each old value that was replaced.
 */
#include "TempFolderDialog.h"

#include "CommaText.h"
#include "FormTranslation.h"
#include "MessageBoxes.h"
#include "ModalCtrl.h"
#include "UserEnvironment.h"

#include "core/OSError.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace {

std::string TextOf(const QComboBox* box) { return box->currentText().toStdString(); }

// Only an ASCII lowercase first letter is raised: "c:\temp" becomes "C:\temp", and any other text
// is returned as is.
std::string FirstLetterUpper(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// A sorted list that ignores an item it holds already in another letter case.
class TFolderList {
public:
    // A binary search under a case-insensitive order keeps FItems sorted. With "C:\Temp" held,
    // "c:\temp" lands on it and is dropped, while "D:\Work" is inserted after it.
    void Add(const std::string& item) {
        const QString text = QString::fromStdString(item);
        const auto place = std::lower_bound(FItems.begin(), FItems.end(), text, [](const QString& a, const QString& b) {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        });
        if (place != FItems.end() && QString::compare(*place, text, Qt::CaseInsensitive) == 0) return;
        FItems.insert(place, text);
    }
    std::vector<std::string> Items() const {
        std::vector<std::string> items;
        for (const QString& item : FItems) items.push_back(item.toStdString());
        return items;
    }

private:
    QStringList FItems;
};

} // namespace

TfmTempFolder::TfmTempFolder(QWidget* owner, const std::string& history)
    : QDialog(owner), gbTempFolder(new QGroupBox(this)), lbTempFolder(new QLabel(QStringLiteral("TEMP"))),
      cmbTempFolder(new QComboBox), lbTmpFolder(new QLabel(QStringLiteral("TMP"))), cmbTmpFolder(new QComboBox),
      fmModalButtons(new TfmModalCtrl(this)), FHistory(history) {
    setObjectName(QStringLiteral("fmTempFolder"));
    setWindowTitle(QStringLiteral("Windows Temporary Folder"));
    gbTempFolder->setObjectName(QStringLiteral("gbTempFolder"));
    lbTempFolder->setObjectName(QStringLiteral("lbTempFolder"));
    cmbTempFolder->setObjectName(QStringLiteral("cmbTempFolder"));
    lbTmpFolder->setObjectName(QStringLiteral("lbTmpFolder"));
    cmbTmpFolder->setObjectName(QStringLiteral("cmbTmpFolder"));
    for (QComboBox* box : {cmbTempFolder, cmbTmpFolder}) {
        box->setEditable(true);
        // Enter never adds typed text to the list; only the history fills the items.
        box->setInsertPolicy(QComboBox::NoInsert);
        box->setMinimumWidth(320);
    }
    auto* fields = new QFormLayout(gbTempFolder);
    fields->addRow(lbTempFolder, cmbTempFolder);
    fields->addRow(lbTmpFolder, cmbTmpFolder);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(gbTempFolder);
    layout->addWidget(fmModalButtons, 0, Qt::AlignRight);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    TranslateComponentTree(this);

    // When the variables cannot be read, the boxes stay empty and no old values are kept, so OK
    // adds none to the history.
    if (const std::optional<TTempVariables> values = ReadUserTempVariables()) {
        FOldTemp = values->Temp;
        FOldTmp = values->Tmp;
        QStringList items;
        for (const std::string& item : SplitCommaText(FHistory)) items << QString::fromStdString(item);
        for (QComboBox* box : {cmbTempFolder, cmbTmpFolder}) box->addItems(items);
        // This is set after the items are added, so each box shows the current value rather than
        // the first remembered folder.
        cmbTempFolder->setEditText(QString::fromStdString(FOldTemp));
        cmbTmpFolder->setEditText(QString::fromStdString(FOldTmp));
    }
    fmModalButtons->OnOk = [this] { return ModalCtrlFrameOKButtonClick(); };
}

bool TfmTempFolder::ModalCtrlFrameOKButtonClick() {
    const TTempVariables values{TempFolderForStorage(TextOf(cmbTempFolder)),
                                TempFolderForStorage(TextOf(cmbTmpFolder))};
    try {
        WriteVariables(values);
    } catch (const EOSError& error) {
        ShowError(error.what());
        return false;
    }
    // The history is rebuilt from the boxes' items; both boxes hold the same list, and the set
    // drops the repeats.
    TFolderList list;
    for (const QComboBox* box : {cmbTempFolder, cmbTmpFolder})
        for (int i = 0; i < box->count(); i++) list.Add(box->itemText(i).toStdString());
    // An old value is added only when it differs from the accepted text. For example, an old
    // "c:\temp" replaced by "D:\Tmp" is remembered as "C:\temp".
    if (!FOldTemp.empty() && FOldTemp != TextOf(cmbTempFolder)) list.Add(FirstLetterUpper(FOldTemp));
    if (!FOldTmp.empty() && FOldTmp != TextOf(cmbTmpFolder)) list.Add(FirstLetterUpper(FOldTmp));
    FHistory = JoinCommaText(list.Items());
    return true;
}
