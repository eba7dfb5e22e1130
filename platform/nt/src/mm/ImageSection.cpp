// Image sections: a section object made from an executable file, holding the image information of its
// PE headers.
#include "Section.h"

#include <ntimage.h>

#include <cstring>
#include <new>

using namespace ntos;

namespace {

// Reads up to 4096 bytes from the start of the file and checks them as a DOS header followed by
// 64-bit NT headers. It then fills info from the optional header and the file size. Only PE32+
// images pass; a 32-bit optional header gets STATUS_INVALID_IMAGE_FORMAT.
NTSTATUS ReadHeaders(HANDLE file, SECTION_IMAGE_INFORMATION* info) {
    char headers[4096];
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset{};
    NTSTATUS status = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, headers, sizeof(headers), &offset, nullptr);
    // A read that hits end of file at offset 0, as on an empty file, is reported as a missing MZ
    // header rather than as end of file.
    if (!NT_SUCCESS(status)) return status == STATUS_END_OF_FILE ? STATUS_INVALID_IMAGE_NOT_MZ : status;
    ULONG got = (ULONG)iosb.Information;
    auto* dos = reinterpret_cast<PIMAGE_DOS_HEADER>(headers);
    if (got < sizeof(IMAGE_DOS_HEADER) || dos->e_magic != IMAGE_DOS_SIGNATURE) return STATUS_INVALID_IMAGE_NOT_MZ;
    // The whole NT header must lie within the bytes actually read. For example, e_lfanew 0x80
    // needs 0x80 + 264 = 392 bytes. A negative e_lfanew is rejected before the cast to ULONG could
    // make it huge.
    if (dos->e_lfanew < 0 || (ULONG)dos->e_lfanew + sizeof(IMAGE_NT_HEADERS64) > got)
        return STATUS_INVALID_IMAGE_FORMAT;
    auto* nt = reinterpret_cast<PIMAGE_NT_HEADERS64>(headers + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    FILE_STANDARD_INFORMATION standard{};
    // standard starts zeroed, so ImageFileSize stays 0 unless the query fills EndOfFile.
    ZwQueryInformationFile(file, &iosb, &standard, sizeof(standard), FileStandardInformation);
    std::memset(info, 0, sizeof(*info));
    const IMAGE_OPTIONAL_HEADER64& o = nt->OptionalHeader;
    // The entry point at the preferred base: ImageBase 0x180000000 plus AddressOfEntryPoint 0x1010
    // gives 0x180001010.
    info->TransferAddress = (PVOID)(o.ImageBase + o.AddressOfEntryPoint);
    info->MaximumStackSize = o.SizeOfStackReserve;
    info->CommittedStackSize = o.SizeOfStackCommit;
    info->SubSystemType = o.Subsystem;
    info->SubSystemMinorVersion = o.MinorSubsystemVersion;
    info->SubSystemMajorVersion = o.MajorSubsystemVersion;
    info->MajorOperatingSystemVersion = o.MajorOperatingSystemVersion;
    info->MinorOperatingSystemVersion = o.MinorOperatingSystemVersion;
    info->ImageCharacteristics = nt->FileHeader.Characteristics;
    info->DllCharacteristics = o.DllCharacteristics;
    info->Machine = nt->FileHeader.Machine;
    // The image counts as having code if it declares code bytes or an entry point.
    info->ImageContainsCode = o.SizeOfCode != 0 || o.AddressOfEntryPoint != 0;
    info->LoaderFlags = o.LoaderFlags;
    info->ImageFileSize = (ULONG)standard.EndOfFile.QuadPart;
    info->CheckSum = o.CheckSum;
    return STATUS_SUCCESS;
}

} // namespace

namespace ntos {

// SEC_IMAGE sections of a file handle: the section creation routine hands these here.
NTSTATUS CreateImageSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                            HANDLE FileHandle) {
    if (!SectionHandle || !FileHandle) return STATUS_INVALID_PARAMETER;
    // Only unnamed sections are made here; a non-empty object name is refused before the file is
    // read.
    if (ObjectAttributes && ObjectAttributes->ObjectName && ObjectAttributes->ObjectName->Length)
        return STATUS_NOT_IMPLEMENTED;
    SECTION_IMAGE_INFORMATION info;
    NTSTATUS status = ReadHeaders(FileHandle, &info);
    if (!NT_SUCCESS(status)) return status;
    // The body is raw object memory from CreateObject, built in place so SectionBody's members get
    // their initializers.
    PVOID body = CreateObject(SectionType(), sizeof(SectionBody));
    auto* section = new (body) SectionBody{};
    section->Image = true;
    section->ImageInformation = info;
    section->Fd = -1;
    // Without attributes the handle is a kernel handle.
    status = CreateHandle(body, DesiredAccess, ObjectAttributes ? ObjectAttributes->Attributes : OBJ_KERNEL_HANDLE,
                          KernelMode, SectionHandle);
    // The reference from CreateObject is dropped whether or not CreateHandle succeeded. The caller
    // gets CreateHandle's status.
    Dereference(body);
    return status;
}

} // namespace ntos
