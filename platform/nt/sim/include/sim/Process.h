// Test controls of processes and threads: 32-bit processes, the APC wrapper, host drive folders.
#pragma once

#include <wdm.h>

#include <string>

namespace sim {

// Marks a process as a 32-bit process on the 64-bit system (IoIs32bitProcess answers TRUE in its threads).
void SetProcessWow64(PEPROCESS process, bool wow64);
// The program file of the process as the machine names it ("C:\Tools\memctl.exe"), which its image-name
// query answers (empty: no file known, as for a program outside the machine's drives).
void SetProcessImagePath(PEPROCESS process, const std::u16string& path);
// The exit code the process's basic information reports once its program has ended (its host learned it).
void SetProcessExitStatus(PEPROCESS process, NTSTATUS status);
// Makes the next PsWrapApcWow64Thread calls fail with the status (count calls; 0 stops failing).
void FailApcWrap(unsigned count, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
// Number of PsWrapApcWow64Thread calls so far on this machine.
unsigned ApcWrapCalls();

// The host folder that holds drive letter's files ("<machine folder>/drives/C"); empty for a letter the
// machine has no drive for.
std::string HostDriveFolder(char letter);

} // namespace sim
