// The names of the computer and of the calling user.
#pragma once

#include "windef.h"

#define MAX_COMPUTERNAME_LENGTH 15
#define UNLEN 256

// The computer's name, the "ComputerName" value of HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName". *nSize is the buffer's size in characters
// and becomes the name's length without the terminator; a buffer too small fails with ERROR_BUFFER_OVERFLOW
// and *nSize becomes the size needed with the terminator.
WINBASEAPI BOOL WINAPI GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);
// The name of the user of the calling thread (its impersonation token, else its process's) as the
// machine's accounts keep it; SYSTEM for the machine's own account. *pcbBuffer is the buffer's size in
// characters and becomes the name's length with the terminator, also when the buffer is too small
// (ERROR_INSUFFICIENT_BUFFER).
WINADVAPI BOOL WINAPI GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);
