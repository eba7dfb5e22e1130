// The system calls a user-mode thread makes on a device: open by name, device control, reads and writes at
// an offset.
#pragma once

#include <wdm.h>

#include <string>

namespace engineclient {

// Opens a device by NT name ("\Device\...", "\??\...") or by its Win32 name ("\\.\Name", which is
// "\??\Name"), synchronous, shared for read and write. *Information receives what the open reports
// (FILE_OPENED).
NTSTATUS OpenDevice(const std::u16string& name, ACCESS_MASK access, HANDLE* handle, ULONG_PTR* information = nullptr);

// A device control request; *Returned receives the bytes the request reports.
NTSTATUS DeviceControl(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, ULONG_PTR* returned = nullptr);

// A read or write at a byte offset; *Count receives the bytes moved.
NTSTATUS ReadAt(HANDLE handle, void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* count = nullptr);
NTSTATUS WriteAt(HANDLE handle, const void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* count = nullptr);
// Exactly Length bytes: a shorter transfer is STATUS_END_OF_FILE.
NTSTATUS ReadFully(HANDLE handle, void* buffer, ULONG length, LONGLONG offset);
NTSTATUS WriteFully(HANDLE handle, const void* buffer, ULONG length, LONGLONG offset);

// A name as printable 8-bit text (characters above 0x7F as '?').
std::string Narrow(const std::u16string& text);

} // namespace engineclient
