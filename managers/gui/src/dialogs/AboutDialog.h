#pragma once
// The about box: the product's name, version and notices, and links to its web site and support page.
#include <QDialog>

#include <functional>
#include <string>

class QLabel;
class QPushButton;

// The addresses the links open.
inline constexpr const char* kProductWebSite = "https://www.quillbarrow.example/ramdisk/";
inline constexpr const char* kProductSupportPage = "https://www.quillbarrow.example/ramdisk/support/";

class TfmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfmAbout(QWidget* owner);

    // Opens an address with the shell's default handler (tests record it); raises the system's error.
    std::function<void(const std::string& address)> OpenAddress;

    QLabel* imLogo;
    QLabel* lbProdName;
    QLabel* lbVerInfo;
    QLabel* lbWebSite;
    QLabel* lbContact;
    QLabel* lbLegal;
    QPushButton* btOk;

    void lbWebSiteClick();
    void lbContactClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void ColourLinks();
};
