/*
 * Tells whether the program's topmost modal widget is up, and watches that widget for its hide or
 * destruction. On either one it drops the watch and queues the `ended` callback through the event
 * loop.
 */
#include "ModalLoopWatch.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

TModalLoopWatch::TModalLoopWatch(std::function<void()> ended, QObject* parent)
    : QObject(parent), FEnded(std::move(ended)) {}

bool TModalLoopWatch::ModalUp() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return false;
    if (FWatched != modal) {
        if (FWatched) FWatched->removeEventFilter(this);
        FWatched = modal;
        modal->installEventFilter(this);
        // UniqueConnection stops a second connection when the same widget is watched again after
        // an earlier end.
        connect(modal, &QObject::destroyed, this, &TModalLoopWatch::Ended, Qt::UniqueConnection);
    }
    return true;
}

bool TModalLoopWatch::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && watched == FWatched) Ended();
    return QObject::eventFilter(watched, event);
}

void TModalLoopWatch::Ended() {
    if (FWatched) FWatched->removeEventFilter(this);
    FWatched = nullptr;
    // From the event loop: the modal loop is on its way out, and what waited runs after it.
    QMetaObject::invokeMethod(
        this, [this] { FEnded(); }, Qt::QueuedConnection);
}
