#pragma once
// Whether a modal dialog or message box of the program is up, and a call from the event loop once it has
// gone: the window holds what must not run inside a modal loop (a second start's commands) until then.
#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

class TModalLoopWatch : public QObject {
public:
    explicit TModalLoopWatch(std::function<void()> ended, QObject* parent = nullptr);

    // True while a modal widget is up; `ended` is then called, queued, once that widget has been hidden or
    // has gone (the next check watches the one under it, if any).
    bool ModalUp();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Ended();

    std::function<void()> FEnded;
    QPointer<QWidget> FWatched;
};
