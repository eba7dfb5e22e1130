// Sections over files and their views.
// Not available yet: views of host files. The routines answer STATUS_NOT_IMPLEMENTED until the host file
// objects can hand out their backing for shared mappings (image sections are made in ImageSection.cpp).
#include "Kernel.h"

#include <nt/section.h>

extern "C" NTSTATUS ZwMapViewOfSection(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T, PLARGE_INTEGER, PSIZE_T, SECTION_INHERIT,
                                       ULONG, ULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

extern "C" NTSTATUS ZwUnmapViewOfSection(HANDLE, PVOID) { return STATUS_NOT_IMPLEMENTED; }
