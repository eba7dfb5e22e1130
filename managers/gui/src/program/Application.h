#pragma once
// The graphical manager's application object. Qt does not let an exception leave an event handler, so every
// event is delivered inside a handler that passes what it catches to the application's exception event: an
// error box in the program, a recorder in tests. A silent abort ends the event quietly. The application
// starts in the light style.
#include "ApplicationTitle.h"

#include <QApplication>

#include <exception>
#include <functional>

class TApplication : public QApplication {
    Q_OBJECT
public:
    using ExceptionHandler = std::function<void(const std::exception&)>;

    TApplication(int& argc, char** argv);

    // The handler of exceptions that reach the event loop; none set: the exception's text goes to stderr.
    void SetExceptionHandler(ExceptionHandler handler) { FOnException = std::move(handler); }
    // Delivers an exception the way the event loop does, for code that catches one outside an event.
    void HandleException(const std::exception& error);

    bool notify(QObject* receiver, QEvent* event) override;

private:
    ExceptionHandler FOnException;
};

// The running application object, or null outside the program and the GUI tests.
TApplication* App();
