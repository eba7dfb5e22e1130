// Section objects: image sections of executable files and data sections over host files.
#pragma once

#include "Kernel.h"

#include <nt/section.h>

namespace ntos {

struct SectionBody {
    bool Image;
    SECTION_IMAGE_INFORMATION ImageInformation; // image sections
    // Data sections: a duplicate of the host file's descriptor, the section's size, its page protection
    // (PAGE_READONLY or PAGE_READWRITE) and SEC_ attributes, and the referenced file object.
    int Fd;
    uint64_t Size;
    ULONG Protection;
    ULONG Attributes;
    PFILE_OBJECT File;
};

POBJECT_TYPE SectionType();

// SEC_IMAGE sections of a file handle.
NTSTATUS CreateImageSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                            HANDLE FileHandle);

} // namespace ntos
