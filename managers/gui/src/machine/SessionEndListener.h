#pragma once
// The main window's ear for the end of the session, without the Win32 headers (which clash with Qt's): the
// managers' session-end window on its own thread, which calls onEnding when the session ends and answers the
// machine once it has returned, and the shutdown block reason set on that window. The window is made on its
// thread while the caller goes on; every call below waits for it.
#include <functional>
#include <memory>
#include <string>

class TSessionEndWindow;

class TSessionEndListener {
public:
    explicit TSessionEndListener(std::function<void()> onEnding);
    ~TSessionEndListener();
    TSessionEndListener(const TSessionEndListener&) = delete;
    TSessionEndListener& operator=(const TSessionEndListener&) = delete;

    // Whether the machine made the window; without it nothing is heard of the session's end.
    bool Listening() const;
    // Returns once the window has been made (or refused): from then on the session's end is heard.
    void WaitUntilListening() const { Listening(); }
    bool SetBlockReason(const std::u16string& text);
    bool ClearBlockReason();

private:
    std::unique_ptr<TSessionEndWindow> FWindow;
};
