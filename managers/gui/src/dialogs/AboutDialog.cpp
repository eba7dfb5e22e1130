/*
 * Builds and runs the about box. The constructor creates every label and the OK button, styles the
 * two link labels and registers the dialog as their event filter, then lays the widgets out at a
 * fixed size. It translates the form and only after that fills the window title and version text.
 * A left-button release on either link reaches eventFilter, which calls the matching click method;
 * that method passes the address to OpenAddress. OpenAddress is a public std::function, so a
 * caller may replace it after construction. Style changes repaint the links through changeEvent
 * and ColourLinks.
 */
#include "AboutDialog.h"

#include "ApplicationTitle.h"
#include "FormTranslation.h"
#include "Formatting.h"
#include "ShellDocuments.h"

#include "core/Lang.h"
#include "core/OSUtil.h"
#include "core/Text.h"
#include "core/TextFormat.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>

namespace {

// Takes the length from the string itself instead of looking for a terminator.
QString ToQString(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// One side of the logo, in pixels. It is used for the icon size asked of the style, for the
// scaling and for the label's fixed size.
constexpr int kLogoSide = 64;
// Fills the %d of the notice appended to the version text.
constexpr int kNoticeYear = 2025;

} // namespace

TfmAbout::TfmAbout(QWidget* owner)
    : QDialog(owner), imLogo(new QLabel(this)), lbProdName(new QLabel(QString::fromUtf8(kApplicationTitle), this)),
      lbVerInfo(new QLabel(this)), lbWebSite(new QLabel(QStringLiteral("Web-site"), this)),
      lbContact(new QLabel(QStringLiteral("Contact us"), this)),
      lbLegal(new QLabel(QStringLiteral("This program is protected by copyright law and international treaties. "
                                        "Unauthorized reproduction or distribution of this program, or any portion "
                                        "of it, may result in severe civil and criminal penalties."),
                         this)),
      btOk(new QPushButton(QStringLiteral("OK"), this)) {
    setObjectName(QStringLiteral("fmAbout"));
    imLogo->setObjectName(QStringLiteral("imLogo"));
    lbProdName->setObjectName(QStringLiteral("lbProdName"));
    lbVerInfo->setObjectName(QStringLiteral("lbVerInfo"));
    lbWebSite->setObjectName(QStringLiteral("lbWebSite"));
    lbContact->setObjectName(QStringLiteral("lbContact"));
    lbLegal->setObjectName(QStringLiteral("lbLegal"));
    btOk->setObjectName(QStringLiteral("btOk"));

    // The style may have the icon only small: it is scaled up to the logo's size.
    const QIcon logo = QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon);
    imLogo->setPixmap(logo.pixmap(logo.actualSize(QSize(kLogoSide, kLogoSide)))
                          .scaled(kLogoSide, kLogoSide, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // The label keeps a square box even when KeepAspectRatio leaves the pixmap narrower on one
    // side.
    imLogo->setFixedSize(kLogoSide, kLogoSide);
    QFont bold = lbProdName->font();
    bold.setBold(true);
    lbProdName->setFont(bold);
    // Both link labels are treated the same way. The event filter set here is what makes them
    // react to clicks, since a QLabel emits no click signal of its own.
    for (QLabel* link : {lbWebSite, lbContact}) {
        QFont font = link->font();
        font.setUnderline(true);
        link->setFont(font);
        link->setCursor(Qt::PointingHandCursor);
        link->installEventFilter(this);
    }
    // Gives the links their first colour; changeEvent repeats this whenever the style changes.
    ColourLinks();
    lbLegal->setWordWrap(true);
    // A fixed width gives word wrap a width to break at, so the notice's height follows from the
    // text and does not stretch the dialog.
    lbLegal->setFixedWidth(300);
    btOk->setDefault(true);
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);

    auto* text = new QVBoxLayout;
    text->addWidget(lbProdName);
    text->addWidget(lbVerInfo);
    auto* links = new QHBoxLayout;
    links->addWidget(lbWebSite);
    links->addWidget(lbContact);
    links->addStretch();
    text->addLayout(links);
    text->addWidget(lbLegal);
    auto* top = new QHBoxLayout;
    top->addWidget(imLogo, 0, Qt::AlignTop);
    top->addLayout(text);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(btOk, 0, Qt::AlignRight);
    // The dialog takes its layout's size hint and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The product's name and the formatted texts are set after the form's own translation.
    for (QWidget* fixed : {static_cast<QWidget*>(lbProdName), static_cast<QWidget*>(lbVerInfo)})
        fixed->setProperty(kNoTranslateProperty, true);
    // The dialog itself is marked as well before the tree pass. The labels and button whose texts
    // are to be translated are then passed to TranslateComponent one at a time.
    setProperty(kNoTranslateProperty, true);
    TranslateComponentTree(this);
    for (QWidget* translated : {static_cast<QWidget*>(lbWebSite), static_cast<QWidget*>(lbContact),
                                static_cast<QWidget*>(lbLegal), static_cast<QWidget*>(btOk)})
        TranslateComponent(translated);
    const lang::TLanguage& language = lang::Lang();
    // The title and version are set after every translation step, so nothing translates them a
    // second time.
    setWindowTitle(ToQString(lang::FormatText(language.Translate(u"About %s"), {u"RAM Disk"})));
    const std::u16string version = Utf8ToUtf16(GetProductVersion() + " [x86_64]");
    // Only the version template goes through Translate. The notice is appended untranslated, and
    // FormatText fills %s with the version and %d with kNoticeYear.
    lbVerInfo->setText(ToQString(
        lang::FormatText(language.Translate(u"Version %s") + u"\n\u00A9 %d Quillbarrow Software. All rights reserved.",
                         {version, kNoticeYear})));
    // Set last as the default. A caller may swap it for its own function, and each click calls
    // whichever function is set at that moment.
    OpenAddress = [](const std::string& address) { OpenDocument(address); };
}

void TfmAbout::lbWebSiteClick() { OpenAddress(kProductWebSite); }

void TfmAbout::lbContactClick() { OpenAddress(kProductSupportPage); }

bool TfmAbout::eventFilter(QObject* watched, QEvent* event) {
    // Acts only on a left-button release, so a press followed by dragging off the label and
    // releasing elsewhere does not open anything. The event is consumed for the two links only;
    // every other object and event goes on to QDialog.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == lbWebSite) lbWebSiteClick();
        if (watched == lbContact) lbContactClick();
        return watched == lbWebSite || watched == lbContact;
    }
    return QDialog::eventFilter(watched, event);
}

void TfmAbout::ColourLinks() {
    for (QLabel* link : {lbWebSite, lbContact}) {
        QPalette palette = link->palette();
        // QLabel draws its text with the WindowText role, so this colours the link text alone.
        palette.setColor(QPalette::WindowText, LinkColor());
        link->setPalette(palette);
    }
}

// The dark theme comes and goes with a new style: the links take the colour of the theme shown.
void TfmAbout::changeEvent(QEvent* event) {
    if (event->type() == QEvent::StyleChange) ColourLinks();
    QDialog::changeEvent(event);
}
