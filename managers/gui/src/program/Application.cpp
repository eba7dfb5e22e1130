#include "Application.h"

#include "LightStyle.h"
#include "SilentAbort.h"

#include <cstdio>
#include <stdexcept>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QString::fromUtf8(kApplicationTitle));
    setApplicationDisplayName(QString::fromUtf8(kApplicationTitle));
    // Before any window is built: Fusion's own tool bar chevron would be read through the image plugins.
    setStyle(new TLightStyle);
}

void TApplication::HandleException(const std::exception& error) {
    if (dynamic_cast<const ESilentAbort*>(&error)) return;
    if (FOnException) {
        // The handler shows a box, whose own events run through notify() again: a handler that fails must not
        // end the program from inside the event loop.
        try {
            FOnException(error);
        } catch (const std::exception& nested) {
            std::fprintf(stderr, "%s\n%s\n", error.what(), nested.what());
        }
        return;
    }
    std::fprintf(stderr, "%s\n", error.what());
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        HandleException(error);
    } catch (...) {
        HandleException(std::runtime_error("Unknown error"));
    }
    return false;
}

TApplication* App() { return qobject_cast<TApplication*>(QCoreApplication::instance()); }
