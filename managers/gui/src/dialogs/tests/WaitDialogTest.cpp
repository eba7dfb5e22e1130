// The wait dialog over a clock the test drives: its minimum time, the worker's stack and thread, the text
// handed to the main thread, the refused close, the worker's exception raised again by class; and the
// window compared with its stored picture.
#include "DarkShot.h"
#include "LanguageShots.h"
#include "MachineUser.h"
#include "ScreenshotCompare.h"
#include "SilentAbort.h"
#include "WaitDialog.h"

#include "core/LanguageFile.h"
#include "core/OSError.h"
#include "core/VolumeError.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <QTimer>

#include <windows.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Time that moves only when the work says so; the sleeps are recorded and move it too.
class TDrivenClock {
public:
    // The dialog gets a now function and a sleep function; the sleep only records its length and
    // moves the time on, so a wait for the rest of the minimum time returns at once and is visible
    // afterwards in Sleeps().
    TWaitClock Clock() {
        return {[this] { return Now(); },
                [this](std::chrono::milliseconds time) {
                    // One lock guards both the time and the record, because the work calls Advance
                    // on its own thread while the dialog reads the time and sleeps from another.
                    std::lock_guard lock(FLock);
                    FSleeps.push_back(time);
                    FNow += time;
                }};
    }
    std::chrono::steady_clock::time_point Now() {
        std::lock_guard lock(FLock);
        return FNow;
    }
    void Advance(std::chrono::milliseconds time) {
        std::lock_guard lock(FLock);
        FNow += time;
    }
    std::vector<std::chrono::milliseconds> Sleeps() {
        std::lock_guard lock(FLock);
        return FSleeps;
    }

private:
    std::mutex FLock;
    // Starts at the clock's epoch; only the differences between readings matter to the dialog.
    std::chrono::steady_clock::time_point FNow{};
    std::vector<std::chrono::milliseconds> FSleeps;
};

// The dialog tops short work up to 500 ms of showing time.
TEST(WaitDialogTest, ShortWorkIsShownForHalfASecondAndLongWorkGetsNoDelay) {
    struct Case {
        std::chrono::milliseconds work;
        std::vector<std::chrono::milliseconds> sleeps;
    };
    // Traced: 10 ms of work leaves 490 ms to sleep, 499 ms leaves 1 ms, and at 500 ms or more
    // there is no sleep at all, not even one of zero length.
    const Case cases[] = {{0ms, {500ms}}, {10ms, {490ms}}, {499ms, {1ms}}, {500ms, {}}, {2000ms, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.work.count());
        TDrivenClock clock;
        TWaitDialog dialog([&](TWaitThread&) { clock.Advance(c.work); }, clock.Clock());
        dialog.Execute();
        EXPECT_TRUE(dialog.Finished());
        EXPECT_FALSE(dialog.Form().isVisible());
        EXPECT_EQ(clock.Sleeps(), c.sleeps);
    }
}

TEST(WaitDialogTest, FailingWorkEndsAtOnce) {
    TDrivenClock clock;
    TWaitDialog dialog(
        [&](TWaitThread&) {
            clock.Advance(10ms);
            throw std::runtime_error("failed");
        },
        clock.Clock());
    // The exception comes out of Execute itself, on the caller's thread.
    EXPECT_THROW(dialog.Execute(), std::runtime_error);
    // After 10 ms a success would have slept 490 ms; a failure skips the minimum time entirely.
    EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(WaitDialogTest, WorkRunsOnAThreadWithAFourMebibyteStack) {
    TDrivenClock clock;
    QThread* workThread = nullptr;
    size_t stackSize = 0;
    unsigned asked = 0;
    TWaitDialog dialog(
        [&](TWaitThread& thread) {
            // The TWaitThread handed to the work is the QThread it runs on, so the two pointers
            // must agree.
            workThread = QThread::currentThread();
            // What the QThread was asked for, as against what the C library actually gave, read
            // below.
            asked = thread.stackSize();
            EXPECT_EQ(workThread, &thread);
            pthread_attr_t attributes;
            // pthread_getattr_np is a glibc extension that reads the attributes of a running
            // thread, including its real stack size.
            ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
            pthread_attr_getstacksize(&attributes, &stackSize);
            pthread_attr_destroy(&attributes);
        },
        clock.Clock());
    dialog.Execute();
    EXPECT_NE(workThread, QThread::currentThread());
    // The thread is asked for 4 MiB; the C library may hand it a larger stack of an ended thread again.
    EXPECT_EQ(asked, 0x400000u);
    EXPECT_GE(stackSize, size_t{0x400000});
}

TEST(WaitDialogTest, TextIsShownByTheMainThreadBeforeSetTextReturns) {
    TDrivenClock clock;
    std::vector<QString> seen;
    TWaitDialog* current = nullptr;
    TWaitDialog dialog(
        [&](TWaitThread& thread) {
            for (const char* text : {"Unmounting", "Saving image R:"}) {
                // SetText is called from the worker thread; the label belongs to the main thread.
                thread.SetText(text);
                // The main thread is blocked in nothing: ask it what the label holds now.
                QString shown;
                // The blocking queued call runs the read on the form's thread and waits for it. A
                // value equal to the text just set therefore shows the label already held it when
                // SetText returned.
                QMetaObject::invokeMethod(
                    &current->Form(), [&] { shown = current->Form().Info(); }, Qt::BlockingQueuedConnection);
                seen.push_back(shown);
            }
        },
        clock.Clock());
    // Set after construction, because the work captures it by reference and only uses it once
    // Execute runs.
    current = &dialog;
    dialog.Execute();
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("Unmounting"), QStringLiteral("Saving image R:")}));
    EXPECT_EQ(dialog.Thread().Text(), "Saving image R:");
}

TEST(WaitDialogTest, WindowCannotBeClosedWhileTheWorkRuns) {
    TDrivenClock clock;
    // Atomic because the main thread sets it while the worker spins on it.
    std::atomic<bool> release{false};
    TWaitDialog dialog(
        [&](TWaitThread&) {
            while (!release) QThread::yieldCurrentThread();
        },
        clock.Clock());
    bool stillShown = false;
    QString caption;
    // A zero timer fires only once Execute's event loop is running, while the work is held by
    // release.
    QTimer::singleShot(0, [&] {
        TfmWait& form = dialog.Form();
        caption = form.windowTitle();
        // Four separate ways of dismissing the window: close, Escape, a raw close event and
        // reject. None of them may hide it or end the dialog.
        form.close();
        QTest::keyClick(&form, Qt::Key_Escape);
        QCloseEvent event;
        QApplication::sendEvent(&form, &event);
        form.reject();
        stillShown = form.isVisible() && !dialog.Finished();
        // Released only after the check, so Execute can then return normally.
        release = true;
    });
    dialog.Execute();
    EXPECT_TRUE(stillShown);
    EXPECT_EQ(caption, QStringLiteral("RAM Disk"));
    EXPECT_TRUE(dialog.Finished());
}

TEST(WaitDialogTest, CentredOnTheMainWindowWhenItIsShown) {
    QMainWindow main;
    {
        // Built while no main window is shown, the form gets no parent; the block ends it before
        // the window is shown.
        TWaitDialog dialog([](TWaitThread&) {});
        EXPECT_EQ(dialog.Form().parentWidget(), nullptr);
    }
    main.show();
    TWaitDialog dialog([](TWaitThread&) {});
    EXPECT_EQ(dialog.Form().parentWidget(), &main);
}

// A class the dialog does not know.
class EOwnError : public std::runtime_error {
public:
    EOwnError() : std::runtime_error("own error") {}
};

TEST(WaitDialogTest, WorkersExceptionIsRaisedAgainByClassWithItsMessageOnly) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        const std::type_info& type;
        std::string message;
    };
    // The dialog's own classes come back as the same class. EOwnError and logic_error come back as
    // plain runtime_error with their message, bad_alloc stays bad_alloc, and a thrown int becomes
    // runtime_error "Unknown exception".
    const Case cases[] = {
        {"volume error, code dropped",
         [] {
             EVolumeError error = EVolumeError::CreateFmt("Cannot unmount R:");
             // Set to 5 here, but the check below expects 0 after the rethrow, while EOSError
             // keeps its 5.
             error.ErrorCode = 5;
             throw error;
         },
         typeid(EVolumeError), "Cannot unmount R:"},
        {"silent abort", [] { throw ESilentAbort(); }, typeid(ESilentAbort), ""},
        {"system error", [] { throw EOSError(5); }, typeid(EOSError), EOSError(5).what()},
        {"language error", [] { throw lang::ELanguageError("bad file"); }, typeid(lang::ELanguageError), "bad file"},
        {"duplicate key", [] { throw lang::EDuplicateKey(); }, typeid(lang::EDuplicateKey),
         "Duplicates not allowed in dictionary"},
        {"class not known here", [] { throw EOwnError(); }, typeid(std::runtime_error), "own error"},
        {"logic error", [] { throw std::logic_error("wrong"); }, typeid(std::runtime_error), "wrong"},
        {"out of memory", [] { throw std::bad_alloc(); }, typeid(std::bad_alloc), std::bad_alloc().what()},
        {"not an exception object", [] { throw 42; }, typeid(std::runtime_error), "Unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDrivenClock clock;
        TWaitDialog dialog([&](TWaitThread&) { c.raise(); }, clock.Clock());
        try {
            dialog.Execute();
            ADD_FAILURE() << "nothing raised";
        } catch (const std::exception& e) {
            EXPECT_EQ(typeid(e), c.type);
            EXPECT_EQ(std::string(e.what()), c.message);
            if (const auto* volume = dynamic_cast<const EVolumeError*>(&e)) {
                EXPECT_EQ(volume->ErrorCode, 0u);
            }
            if (const auto* os = dynamic_cast<const EOSError*>(&e)) {
                EXPECT_EQ(os->ErrorCode, 5u);
            }
            // The window is gone before the caller shows the message.
            EXPECT_FALSE(dialog.Form().isVisible());
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        }
    }
}

TEST(WaitDialogTest, DialogsWithoutAClockOfTheirOwnUseTheDefault) {
    TDrivenClock clock;
    // SetDefaultClock answers the clock it replaces, so it can be put back below.
    const TWaitClock previous = TWaitDialog::SetDefaultClock(clock.Clock());
    {
        // Built without a clock, so it takes the default set above. 100 ms of work leaves a 400 ms
        // sleep.
        TWaitDialog dialog([&](TWaitThread&) { clock.Advance(100ms); });
        dialog.Execute();
    }
    TWaitDialog::SetDefaultClock(previous);
    EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::milliseconds>{400ms}));
}

// Work that asks the system, on a worker that is a thread of the machine user's process.
using WaitDialogMachineTest = guitest::TMachineUserTest;

TEST_F(WaitDialogMachineTest, WorkerEntersTheMachineThroughTheEntry) {
    // The entry wraps the worker's body. Here it first makes the thread a hosted user thread of
    // the machine's process, so the system calls in the body are answered by the machine.
    const TWaitThreadEntry previous = TWaitDialog::SetThreadEntry([this](const std::function<void()>& body) {
        sim::HostedUserThread thread(*process_, [](const sim::UserApc&) {});
        body();
    });
    TDrivenClock clock;
    LCID locale = 0;
    TWaitDialog dialog(
        [&](TWaitThread& thread) {
            thread.SetText("Mounting");
            locale = GetUserDefaultLCID();
            throw EVolumeError::CreateFmt("Cannot mount");
        },
        clock.Clock());
    // The previous entry is back before Execute, so the test expects the dialog to keep the entry
    // it had when it was built.
    TWaitDialog::SetThreadEntry(previous);
    EXPECT_THROW(dialog.Execute(), EVolumeError);
    EXPECT_EQ(locale, LCID{0x0409});
    // The text set before the throw is still on the form after the failure.
    EXPECT_EQ(dialog.Form().Info(), QStringLiteral("Mounting"));
}

TEST(WaitDialogTest, WindowLooksAsStored) {
    struct Sample {
        const char* text;
        const char* picture;
    };
    const Sample samples[] = {
        {"Unmounting", "wait-dialog"},
        {"Speichern des Abbilds von Laufwerk R: in eine Datei auf dem Laufwerk C:", "wait-dialog-long"}};
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.picture);
        TfmWait form(nullptr);
        form.SetInfo(s.text);
        // The size is the same for the short and the long text.
        EXPECT_EQ(form.size(), QSize(306, 64));
        EXPECT_TRUE(guitest::MatchesStoredPicture(form.grab().toImage(), QString::fromLatin1(s.picture)));
    }
    // Dark, the hourglass keeps its own colours and nothing else is light.
    guitest::TDarkScope dark;
    TfmWait form(nullptr);
    form.SetInfo(samples[0].text);
    const QImage shot = form.grab().toImage();
    EXPECT_TRUE(guitest::MatchesStoredPicture(shot, QStringLiteral("wait-dialog-dark")));
    std::vector<QRect> hourglass;
    // The only label with a pixmap is the hourglass; its place in the form is the area exempt from
    // the light check.
    for (const QLabel* label : form.findChildren<QLabel*>())
        if (!label->pixmap().isNull()) hourglass.push_back(guitest::PlaceIn(&form, label));
    EXPECT_EQ(hourglass.size(), 1u);
    EXPECT_EQ(guitest::LightBlocks(shot, hourglass), 0);
}

// The wait dialog in the languages with the longest texts and in Japanese, owned by the main window: centred on
// the screen, widened, its text whole, light and dark (the hourglass keeps its colours).
// The translations and the user's settings come from the machine.
using WaitDialogLanguages = guitest::TMachineUserTest;

TEST_F(WaitDialogLanguages, ShownInLanguages) {
    // The third function hands back the hourglass rectangles of each window shown, as in the dark
    // check of the stored picture.
    guitest::ShowInLanguages(
        "wait-dialog",
        [](QWidget* owner) {
            auto form = std::make_unique<TfmWait>(owner);
            form->SetInfo(QString::fromStdU16String(lang::Lang().Translate(u"Unmounting...")).toStdString());
            return form;
        },
        [](QWidget* window) {
            std::vector<QRect> hourglass;
            for (const QLabel* label : window->findChildren<QLabel*>())
                if (!label->pixmap().isNull()) hourglass.push_back(guitest::PlaceIn(window, label));
            return hourglass;
        });
}

} // namespace
