// The graphical manager's launch with Windows: the value "QuillbarrowRamDisk" under the machine's Run key,
// read directly and changed through an elevated reg.exe, so that a manager without administrator rights
// can change it after the system's elevation prompt.
#pragma once

#include <string>

class TAutoStart {
public:
    static constexpr const char* RunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr const char* ValueName = "QuillbarrowRamDisk";

    // ProgramPath: the running program's full path, which the Run value starts (with " /hide").
    explicit TAutoStart(std::string ProgramPath) : m_ProgramPath(std::move(ProgramPath)) {}

    // The Run key opens for reading and holds the value; its data is never read.
    bool GetEnabled() const;
    // Adds or deletes the value through reg.exe when that changes anything. Returns once reg.exe has been
    // started (its outcome is not observed: read GetEnabled again); raises EOSError when it could not be.
    void SetEnabled(bool Value) const;

    // reg.exe's parameters for each change.
    std::string AddParameters() const;
    static std::string DeleteParameters();
    // reg.exe by its full path in the system folder, never through the shell's search for a bare name
    // (which would run a planted reg.exe elevated).
    static std::u16string RegExePath();

private:
    std::string m_ProgramPath;
};
