/*
 * Edits the list of automatically starting applications in a one-column view, one row per command
 * line. Add asks for a program file and appends it; Delete removes the selected row's item. After
 * every change SetRowCount rebuilds the whole model and stores each row's list position, so Delete
 * maps the selection back to the list. Row icons come from a cache created at first show, when the
 * rows are rebuilt once. Buttons only trigger the actions, and the actions' enabled state is
 * mirrored onto the buttons.
 */
#include "AutoLaunchDialog.h"

#include "CommonTree.h"
#include "FilePrompt.h"
#include "FormTranslation.h"
#include "ModalCtrl.h"

#include "core/Lang.h"
#include "core/Text.h"

#include <QAction>
#include <QBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QStandardItemModel>

namespace {

// Looks the text up in the program's language and converts the UTF-16 result to a QString by its
// length.
QString Translated(std::u16string_view text) {
    const std::u16string translated = lang::Lang().Translate(text);
    return QString::fromUtf16(translated.data(), static_cast<qsizetype>(translated.size()));
}

// The program's file prompt over the machine's files.
std::optional<std::string> PromptForFile(QWidget* owner, const QString& filter) {
    // Used only when ChooseFile is unset.
    return FilePrompt().Ask({TFilePromptKind::Open, owner, filter.toStdString(), "", ""});
}

} // namespace

TfmAutoLaunch::TfmAutoLaunch(QWidget* owner, const TAutoStartingApps& apps)
    : QDialog(owner), stApps(new TLazVirtualStringTree(this)), acAdd(new QAction(QStringLiteral("Add"), this)),
      acDel(new QAction(QStringLiteral("Delete"), this)), btAdd(new QPushButton(this)), btDel(new QPushButton(this)),
      fmModalButtons(new TfmModalCtrlVert(this)), FApps(apps), FModel(new QStandardItemModel(this)) {
    setObjectName(QStringLiteral("fmAutoLaunch"));
    setWindowTitle(QStringLiteral("Automatically Starting Applications"));
    stApps->setObjectName(QStringLiteral("stApps"));
    FModel->setHorizontalHeaderLabels({QStringLiteral("Application")});
    stApps->setModel(FModel);
    stApps->header()->setStretchLastSection(true);
    stApps->setSelectionMode(QAbstractItemView::SingleSelection);
    acAdd->setObjectName(QStringLiteral("acAdd"));
    acDel->setObjectName(QStringLiteral("acDel"));
    btAdd->setObjectName(QStringLiteral("btAdd"));
    btDel->setObjectName(QStringLiteral("btDel"));
    // Enter in the list does not close the dialog: no button is a default one.
    for (QPushButton* button : {btAdd, btDel, fmModalButtons->btOk, fmModalButtons->btCancel}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    connect(acAdd, &QAction::triggered, this, &TfmAutoLaunch::acAddExecute);
    connect(acDel, &QAction::triggered, this, &TfmAutoLaunch::acDelExecute);
    // Each action's changed signal copies its text and enabled state onto its button, so
    // UpdateActions drives both.
    connect(btAdd, &QPushButton::clicked, acAdd, &QAction::trigger);
    connect(btDel, &QPushButton::clicked, acDel, &QAction::trigger);
    connect(acAdd, &QAction::changed, this, [this] {
        btAdd->setText(acAdd->text());
        btAdd->setEnabled(acAdd->isEnabled());
    });
    connect(acDel, &QAction::changed, this, [this] {
        btDel->setText(acDel->text());
        btDel->setEnabled(acDel->isEnabled());
    });

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(btAdd);
    buttons->addWidget(btDel);
    buttons->addStretch();
    buttons->addWidget(fmModalButtons);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(stApps, 1);
    layout->addLayout(buttons);
    resize(480, 260);

    TranslateComponentTree(this);
    // The buttons take the action texts as they stand after translation.
    btAdd->setText(acAdd->text());
    btDel->setText(acDel->text());
    // Rows are listed without icons here, because the icon cache is created at first show.
    SetRowCount();
}

TfmAutoLaunch::~TfmAutoLaunch() = default;

void TfmAutoLaunch::showEvent(QShowEvent* event) {
    // Created once, at first show, sized from the style's small icon metric; the rows are then
    // rebuilt so they get icons.
    if (!FIconCache) {
        const int side = style()->pixelMetric(QStyle::PM_SmallIconSize);
        FIconCache = std::make_unique<TFileIconCache>(QSize(side, side), IconSource);
        SetRowCount();
    }
    QDialog::showEvent(event);
}

QIcon TfmAutoLaunch::RowIcon(size_t index) {
    if (!FIconCache || index >= FApps.Count()) return {};
    std::string file, params;
    // Only the file part of the command line chooses the icon. Quotes are dropped, so a quoted
    // "C:\Program Files\a.exe" looks up the path without them.
    TAutoStartingApps::SplitCommandLine(FApps.GetItem(index), file, params);
    std::string program;
    for (const char c : file)
        if (c != '"') program += c;
    const int image = FIconCache->GetImageIndex(program);
    // A negative index means the cache has no image for the program, so the row gets none.
    if (image < 0) return {};
    return QIcon(QPixmap::fromImage(FIconCache->Image(image)));
}

// Every row shows the line of its position, again after a change of the list.
void TfmAutoLaunch::SetRowCount() {
    // The model is cleared and rebuilt whole, which also clears the selection.
    FModel->setRowCount(0);
    for (size_t i = 0; i < FApps.Count(); i++) {
        auto* row = new QStandardItem(RowIcon(i), QString::fromStdString(FApps.GetItem(i)));
        row->setEditable(false);
        FModel->appendRow(row);
        // Each row keeps its list position as its node value; acDelExecute uses it to map the
        // selected row back to the item.
        TLazVirtualStringTree::SetNodeValue(*FModel, FModel->index(static_cast<int>(i), 0), i);
    }
    // No row is current until the user picks one, so none looks selected while Delete is off.
    stApps->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    // The selection model is the same one each time, and UniqueConnection keeps it from being
    // connected more than once.
    connect(stApps->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TfmAutoLaunch::UpdateActions,
            Qt::UniqueConnection);
    UpdateActions();
}

void TfmAutoLaunch::UpdateActions() {
    acAdd->setEnabled(true);
    acDel->setEnabled(stApps->selectionModel()->hasSelection());
}

void TfmAutoLaunch::acAddExecute() {
    const QString filter = Translated(u"Applications") + QStringLiteral(" (*.exe *.cmd *.bat *.vbs)");
    const std::optional<std::string> file = ChooseFile ? ChooseFile(filter) : PromptForFile(this, filter);
    // Cancel or an empty name adds nothing.
    if (!file || file->empty()) return;
    // A name with a space is wrapped in quotes, so SplitCommandLine reads it back as one file;
    // C:\My Apps\run.bat is stored quoted.
    FApps.Add(file->find(' ') != std::string::npos ? "\"" + *file + "\"" : *file);
    SetRowCount();
}

void TfmAutoLaunch::acDelExecute() {
    const QModelIndexList rows = stApps->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    // Single selection gives at most one row. Its stored position is checked against the count
    // before the item is deleted.
    const uint64_t index = TLazVirtualStringTree::GetNodeValue(rows.front());
    if (index < FApps.Count()) FApps.Delete(static_cast<size_t>(index));
    SetRowCount();
}
