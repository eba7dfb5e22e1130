// The creation of a user-mode process running a program of the machine: the machine's form of
// NtCreateUserProcess, which carries what the machine uses of the process parameters (the program file,
// its command line, its current folder) and gives back a handle to the new process, never its thread.
#pragma once

#include "ps.h"

// ImagePath: the NT name of the program file ("\??\C:\Tools\writefile"); it is opened for
// FILE_EXECUTE as the caller and must be a program of the machine (else STATUS_INVALID_IMAGE_FORMAT).
// CommandLine: the whole line, the program's own name first, split as Windows' programs split theirs.
// CurrentDirectory: optional DOS path of the program's current folder. The process runs as the caller's
// user with the caller's elevation. A machine that hosts no programs (the in-process one) answers
// STATUS_NOT_SUPPORTED.
NTSYSCALLAPI NTSTATUS NtCreateUserProcess(PHANDLE ProcessHandle, ACCESS_MASK ProcessDesiredAccess,
                                          PUNICODE_STRING ImagePath, PUNICODE_STRING CommandLine,
                                          PUNICODE_STRING CurrentDirectory);
