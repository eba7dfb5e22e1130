// Control codes of the echo test driver.
#pragma once

#include <wdm.h>

#define ECHO_DEVICE_NAME u"\\Device\\Echo"
#define ECHO_LINK_NAME u"\\??\\Echo"

// Copies the input reversed into the output; Information = the smaller of the two lengths.
#define IOCTL_ECHO_REVERSE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Like REVERSE, but completed later from a work item after returning STATUS_PENDING.
#define IOCTL_ECHO_REVERSE_PENDING CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Completes with Information one above the output length (the verifier must stop this).
#define IOCTL_ECHO_OVERSTATE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Fills the whole system buffer with 0xEE and reports 0 bytes (nothing may reach the caller).
#define IOCTL_ECHO_SCRIBBLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Needs write access to the handle.
#define IOCTL_ECHO_WRITE_ONLY CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_WRITE_ACCESS)
// Like REVERSE, but marked pending, completed within the dispatch and answered STATUS_PENDING.
#define IOCTL_ECHO_REVERSE_PENDING_INLINE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Like REVERSE_PENDING, but answered STATUS_PENDING without being marked pending (a careless driver).
#define IOCTL_ECHO_REVERSE_PENDING_UNMARKED CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS)
