/*
 * Runs a piece of work on a worker thread while a modal wait window that cannot be closed shows
 * its progress text. Execute starts the thread and runs the window's event loop. The thread's
 * finished signal, delivered on the window's thread, closes the window, and any exception the work
 * raised is then thrown again on the caller's thread. The clock and the thread entry are
 * replaceable hooks, copied when each TWaitDialog is built. Work that ends early is held until
 * kMinimumTime has passed.
 */
#include "WaitDialog.h"

#include "SilentAbort.h"

#include "core/CmdLineParams.h"
#include "core/LanguageFile.h"
#include "core/OSError.h"
#include "core/TextFormat.h"
#include "core/VolumeError.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>

#include <mutex>
#include <new>
#include <thread>

namespace {

// These are function-local statics, so SetDefaultClock and SetThreadEntry change what later
// dialogs copy in their constructors.
TWaitClock& DefaultClock() {
    static TWaitClock clock = TWaitClock::System();
    return clock;
}

TWaitThreadEntry& ThreadEntry() {
    static TWaitThreadEntry entry;
    return entry;
}

// The main window when there is one on screen: the wait window is centred on it.
QWidget* VisibleMainForm() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(widget) != nullptr && widget->isVisible()) return widget;
    return nullptr;
}

// The hourglass beside the text, drawn rather than loaded so that it looks the same everywhere.
QPixmap Hourglass() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor frame(90, 60, 30);
    painter.fillRect(QRectF(6, 2, 20, 3), frame);
    painter.fillRect(QRectF(6, 27, 20, 3), frame);
    QPainterPath glass;
    glass.moveTo(8, 5);
    glass.lineTo(24, 5);
    glass.lineTo(17.5, 16);
    glass.lineTo(24, 27);
    glass.lineTo(8, 27);
    glass.lineTo(14.5, 16);
    glass.closeSubpath();
    painter.fillPath(glass, QColor(220, 235, 250));
    painter.setPen(QPen(QColor(70, 90, 120), 1.2));
    painter.drawPath(glass);
    QPainterPath sand;
    sand.moveTo(11, 8);
    sand.lineTo(21, 8);
    sand.lineTo(16, 15);
    sand.closeSubpath();
    sand.moveTo(16, 20);
    sand.lineTo(22, 26);
    sand.lineTo(10, 26);
    sand.closeSubpath();
    painter.fillPath(sand, QColor(230, 180, 60));
    return pixmap;
}

} // namespace

// The real clock reads steady time, which wall-clock changes do not affect, and sleeps on the
// calling thread.
TWaitClock TWaitClock::System() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }};
}

TWaitThread::TWaitThread(TWaitDialog& owner, std::function<void(TWaitThread&)> work, TWaitClock clock,
                         TWaitThreadEntry entry)
    : FOwner(owner), FWork(std::move(work)), FClock(std::move(clock)), FEntry(std::move(entry)) {
    setStackSize(kStackSize);
}

void TWaitThread::SetText(const std::string& text) {
    {
        std::lock_guard lock(FTextLock);
        FText = text;
    }
    // Called on the form's own thread, the label is set directly. From the worker, the call waits
    // until the form's thread has run it, because a blocking queued call made on the same thread
    // would never return.
    TfmWait* form = &FOwner.Form();
    if (QThread::currentThread() == form->thread()) {
        form->SetInfo(text);
        return;
    }
    QMetaObject::invokeMethod(
        form, [form, text] { form->SetInfo(text); }, Qt::BlockingQueuedConnection);
}

std::string TWaitThread::Text() const {
    std::lock_guard lock(FTextLock);
    return FText;
}

void TWaitThread::run() {
    // Without an entry hook, the body runs bare. With one, the hook wraps the body, and anything
    // escaping the hook is kept just like a failure of the work.
    if (!FEntry) {
        Body();
        return;
    }
    try {
        FEntry([this] { Body(); });
    } catch (...) {
        FFatalException = std::current_exception();
    }
}

void TWaitThread::Body() {
    const auto start = FClock.Now();
    try {
        FWork(*this);
    } catch (...) {
        // The work's failure ends the thread at once; Execute raises it on the main thread.
        FFatalException = std::current_exception();
        return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(FClock.Now() - start);
    // Example: work finished in 120 ms sleeps for kMinimumTime minus 120 ms, while work that took
    // longer than kMinimumTime returns at once.
    if (elapsed < kMinimumTime) FClock.Sleep(kMinimumTime - elapsed);
}

TfmWait::TfmWait(QWidget* owner) : QDialog(owner), lbInfo(new QLabel(this)) {
    setObjectName(QStringLiteral("fmWait"));
    setWindowTitle(QStringLiteral("RAM Disk"));
    // A title bar with no system buttons, so the window has no close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setModal(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto* pbHourglass = new QLabel(this);
    pbHourglass->setObjectName(QStringLiteral("pbHourglass"));
    pbHourglass->setPixmap(Hourglass());
    pbHourglass->setFixedWidth(32);
    pbHourglass->setAlignment(Qt::AlignCenter);
    lbInfo->setObjectName(QStringLiteral("lbInfo"));
    lbInfo->setAlignment(Qt::AlignCenter);
    lbInfo->setWordWrap(true);
    layout->addWidget(pbHourglass);
    layout->addWidget(lbInfo, 1);
    setFixedSize(306, 64);
}

void TfmWait::SetInfo(const std::string& text) { lbInfo->setText(QString::fromStdString(text)); }

QString TfmWait::Info() const { return lbInfo->text(); }

void TfmWait::reject() {
    // Escape arrives here, and it is ignored until the work has ended.
    if (FCanClose) QDialog::reject();
}

void TfmWait::closeEvent(QCloseEvent* event) {
    if (FCanClose)
        QDialog::closeEvent(event);
    else
        event->ignore();
}

TWaitDialog::TWaitDialog(std::function<void(TWaitThread&)> work) : TWaitDialog(std::move(work), DefaultClock()) {}

TWaitDialog::TWaitDialog(std::function<void(TWaitThread&)> work, TWaitClock clock)
    : FForm(new TfmWait(VisibleMainForm())),
      FThread(new TWaitThread(*this, std::move(work), std::move(clock), ThreadEntry())) {
    // The form is the context, so the lambda runs on the form's thread and is disconnected once
    // the form is deleted.
    QObject::connect(FThread, &QThread::finished, FForm, [this] { ThreadEnded(); });
}

TWaitDialog::~TWaitDialog() {
    delete FForm;
    // The form goes first, taking the finished connection with it; the thread is then waited for,
    // so it is never deleted while running.
    FThread->wait();
    delete FThread;
}

void TWaitDialog::ThreadEnded() {
    FFinished = true;
    // Closing is allowed from here on, and done ends the exec loop in Execute with Accepted.
    FForm->SetCanClose(true);
    FForm->done(QDialog::Accepted);
}

void TWaitDialog::Execute() {
    // The thread starts before exec. If the work ends first, the queued ThreadEnded waits and is
    // delivered once exec's loop runs, so the window still closes.
    FThread->start();
    FForm->exec();
    // This makes sure run has returned, so FatalException is final before it is read.
    FThread->wait();
    if (const std::exception_ptr error = FThread->FatalException()) RaiseAgainByClass(error);
}

TWaitClock TWaitDialog::SetDefaultClock(TWaitClock clock) {
    // The hook it replaced is returned so that a caller can put it back.
    TWaitClock previous = std::move(DefaultClock());
    DefaultClock() = std::move(clock);
    return previous;
}

TWaitThreadEntry TWaitDialog::SetThreadEntry(TWaitThreadEntry entry) {
    TWaitThreadEntry previous = std::move(ThreadEntry());
    ThreadEntry() = std::move(entry);
    return previous;
}

void RaiseAgainByClass(std::exception_ptr error) {
    // Each class made again with its message alone, the most derived first; what the class adds (a volume
    // error's code) keeps its default. A system error's text is made from its code, so it keeps the code.
    try {
        // Every branch below throws, so this function never returns normally.
        std::rethrow_exception(error);
    } catch (const ESilentAbort& e) {
        throw ESilentAbort(e.what());
    } catch (const EVolumeError& e) {
        throw EVolumeError::CreateFmt(e.what());
    } catch (const EOSError& e) {
        throw EOSError(e);
    } catch (const lang::EDuplicateKey&) {
        throw lang::EDuplicateKey();
    } catch (const lang::ELanguageError& e) {
        throw lang::ELanguageError(e.what());
    } catch (const lang::EFormatError& e) {
        throw lang::EFormatError(e.what());
    } catch (const ECmdLineError& e) {
        throw ECmdLineError(e.what());
    } catch (const std::bad_alloc&) {
        throw std::bad_alloc();
    } catch (const std::exception& e) {
        // Any other standard exception loses its class and keeps only its message.
        throw std::runtime_error(e.what());
    } catch (...) {
        throw std::runtime_error("Unknown exception");
    }
}
