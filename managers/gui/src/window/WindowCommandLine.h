#pragma once
// The window's command line: the commands a start of the program gives the running window, from its own
// command line at the end of start-up or handed over by a second start. A token "/name:value" or
// "-name:value" is a command (names without regard to case): import, mount, unmount, del, add, save;
// "/force" makes the first unmount attempt of the commands after it on the same line a forced one. Anything
// else, the program's path first of all, is ignored. The first command that fails ends the line.
#include "WindowCommands.h"

#include "core/Lang.h"

#include <cstdint>
#include <string>
#include <vector>

class TCmdLineParams;

// The text cut into tokens as the system reads a process's command line into its arguments (and as
// JoinCommandLine writes them): a blank or a tab outside quotes ends a token; a double quote switches the
// quoted state and is dropped; inside quotes a doubled quote is one quote; 2n backslashes before a quote give
// n backslashes and the quote switches, 2n+1 give n backslashes and the quote itself; backslashes before
// anything else stay as they are. Empty tokens are dropped; other bytes pass unchanged.
std::vector<std::string> SplitCommandLine(const std::string& Text);
// Token is "/" or "-" followed by Name, without regard to case.
bool IsSwitch(const std::string& Name, const std::string& Token);
// Token begins with "/" or "-", Name and a colon, without regard to case; Value is the rest without enclosing
// double quotes. True only when that value is not empty.
bool GetSwitchValue(const std::string& Name, const std::string& Token, std::string& Value);

class TWindowCommandLine {
public:
    explicit TWindowCommandLine(IWindowCommands& Window, const lang::TLanguage& Language = lang::Lang())
        : FWindow(Window), FLanguage(Language) {}

    // Runs every command of the text in order. Raises what a command raised (ECmdLineError, ENotPermitted,
    // the window's operations' errors); the commands after it do not run.
    void ProcessCommandLine(const std::string& Text);

    // The commands with their values. Each one refuses with ENotPermitted when the window may not be
    // controlled.
    void CommandImport(const std::string& FileName);
    void CommandMount(const std::string& Value);
    void CommandUnmount(const std::string& Value, bool Force);
    void CommandDelete(const std::string& Value, bool Force);
    void CommandSave(const std::string& Value);
    // A new disk from a list of name=value pairs: type, letter, fs, image, save, size, csize, label, mount.
    void CommandAdd(const std::string& Parameters);

private:
    void CheckControl() const;
    TUserVolume& DiskOf(const std::string& Value) const;
    [[noreturn]] void DiskNotFound(const std::string& Value) const;
    std::string Translated(std::u16string_view Text) const;
    // The list's values of the add command; a value given but not accepted is refused with the list's
    // message followed by what the value may be.
    bool GivenBool(const TCmdLineParams& Params, const std::string& Name, bool Default) const;
    int64_t GivenSize(const TCmdLineParams& Params, const std::string& Name) const;

    IWindowCommands& FWindow;
    const lang::TLanguage& FLanguage;
};
