// DeviceIoControl over NtDeviceIoControlFile, on synchronous handles: TRUE for every success status, else
// FALSE with the status's Win32 code. The bytes returned are those the driver reported, also for a warning
// (a reply that did not fit), which is what a size probe reads.
#include "Win32Internal.h"

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped) return win32::FailWithError(ERROR_NOT_SUPPORTED);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtDeviceIoControlFile(hDevice, nullptr, nullptr, nullptr, &iosb, dwIoControlCode, lpInBuffer,
                                            nInBufferSize, lpOutBuffer, nOutBufferSize);
    if (lpBytesReturned) *lpBytesReturned = NT_ERROR(status) ? 0 : (DWORD)iosb.Information;
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    return TRUE;
}
