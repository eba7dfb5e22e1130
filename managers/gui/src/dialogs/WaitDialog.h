#pragma once
// The wait dialog: a long operation runs on a worker thread while the main thread shows a small modal
// window with an hourglass and a line of text. The window stays up at least 500 ms so that it never just
// flickers, cannot be closed before the work is done, and the worker's exception is raised again on the
// main thread once the window is gone.
#include <QDialog>
#include <QThread>

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

class QLabel;
class TWaitDialog;

// The time source and the sleep of the worker, injectable so that tests drive time instead of waiting.
struct TWaitClock {
    std::function<std::chrono::steady_clock::time_point()> Now;
    std::function<void(std::chrono::milliseconds)> Sleep;

    // The steady clock and a real sleep.
    static TWaitClock System();
};

// How the worker enters the system: runs `body` on the worker's own thread. The program's threads reach
// the machine by themselves (the default runs the body as it is); tests over an in-process machine make the
// worker a thread of one of its processes.
using TWaitThreadEntry = std::function<void(const std::function<void()>& body)>;

// The worker thread: 4 MiB of stack, runs the work once.
class TWaitThread : public QThread {
    Q_OBJECT
public:
    static constexpr unsigned kStackSize = 0x400000;
    static constexpr std::chrono::milliseconds kMinimumTime{500};

    TWaitThread(TWaitDialog& owner, std::function<void(TWaitThread&)> work, TWaitClock clock, TWaitThreadEntry entry);

    // From the worker: shows `text` (already translated) in the dialog; returns once the main thread has
    // put it there.
    void SetText(const std::string& text);
    std::string Text() const;

    // The exception the work raised, null when it returned normally.
    std::exception_ptr FatalException() const { return FFatalException; }

protected:
    void run() override;

private:
    void Body();

    TWaitDialog& FOwner;
    std::function<void(TWaitThread&)> FWork;
    TWaitClock FClock;
    TWaitThreadEntry FEntry;
    mutable std::mutex FTextLock;
    std::string FText;
    std::exception_ptr FFatalException;
};

// The window: fixed size, an hourglass and a word-wrapped, centred line of text; caption "RAM Disk".
class TfmWait : public QDialog {
    Q_OBJECT
public:
    explicit TfmWait(QWidget* owner);

    void SetInfo(const std::string& text);
    QString Info() const;
    // Set when the work has ended: only then may the window close.
    void SetCanClose(bool value) { FCanClose = value; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* lbInfo;
    bool FCanClose = false;
};

// One run of `work` under the window: construct, Execute (inside a try block), destroy.
class TWaitDialog {
public:
    explicit TWaitDialog(std::function<void(TWaitThread&)> work);
    TWaitDialog(std::function<void(TWaitThread&)> work, TWaitClock clock);
    ~TWaitDialog();
    TWaitDialog(const TWaitDialog&) = delete;
    TWaitDialog& operator=(const TWaitDialog&) = delete;

    // Starts the work and shows the window modally until it has ended. When the work raised, raises a new
    // exception of the same class carrying its message only: an EVolumeError comes back with ErrorCode 0, a
    // silent abort stays silent, an exception of a class not known here becomes std::runtime_error.
    void Execute();

    bool Finished() const { return FFinished; }
    TfmWait& Form() { return *FForm; }
    TWaitThread& Thread() { return *FThread; }

    // The clock of dialogs made without one (the system's until set); returns the previous one. For tests
    // of windows that open wait dialogs.
    static TWaitClock SetDefaultClock(TWaitClock clock);
    // The entry of the workers of dialogs made from now on (none: the body as it is); returns the previous.
    static TWaitThreadEntry SetThreadEntry(TWaitThreadEntry entry);

private:
    friend class TWaitThread;
    void ThreadEnded();

    bool FFinished = false;
    TfmWait* FForm;
    TWaitThread* FThread;
};

// Raises again, on the calling thread, an exception of the same class as `error` with its message only.
[[noreturn]] void RaiseAgainByClass(std::exception_ptr error);
