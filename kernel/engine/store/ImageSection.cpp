// The section over an image file and its view.
#include "ImageSection.h"

#include "LibraryState.h"
#include "PoolTags.h"
#include "StoreMapping.h"

#include <nt/section.h>

NTSTATUS CreateImageSection(HANDLE File, ULONGLONG FileSize, ImageSection** Section) {
    if (!Section) return STATUS_INVALID_PARAMETER;
    // A null file gets its own status, unlike a null output pointer.
    if (!File) return STATUS_INVALID_PARAMETER_MIX;
    auto* section =
        static_cast<ImageSection*>(PoolAllocateRoutine(sizeof(ImageSection), TAG_IMAGE_SECTION, NonPagedPoolNx));
    if (!section) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(section, sizeof(*section));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    LARGE_INTEGER size;
    size.QuadPart = (LONGLONG)FileSize;
    // The section is committed over the file at FileSize bytes and is mapped read-write.
    NTSTATUS status = ZwCreateSection(&section->SectionHandle, SECTION_ALL_ACCESS, &attributes, &size, PAGE_READWRITE,
                                      SEC_COMMIT, File);
    if (!NT_SUCCESS(status)) {
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&section));
        return status;
    }
    section->FileHandle = File;
    section->SectionAccess = SECTION_ALL_ACCESS;
    section->SectionSize = FileSize;
    // The flag covers only SectionHandle; FileHandle is recorded but is never closed by
    // UnmapImageSection.
    section->Flags = IMAGE_SECTION_OWNS_HANDLE;
    *Section = section;
    return STATUS_SUCCESS;
}

NTSTATUS MapImageSectionView(ImageSection* Section, ULONGLONG Offset, SIZE_T Length) {
    if (!Section || !Section->SectionHandle) return STATUS_INVALID_PARAMETER;
    // The range must begin inside the section and fit in it, so an Offset equal to SectionSize is
    // refused.
    if (Offset >= Section->SectionSize || Length > Section->SectionSize - Offset) return STATUS_INVALID_PARAMETER;
    // Only one view exists at a time; if the new map fails, ViewAddress stays null.
    if (Section->ViewAddress) {
        SystemProcessAttach detachView;
        AttachSystemProcess(&detachView);
        ZwUnmapViewOfSection(ZwCurrentProcess(), Section->ViewAddress);
        DetachSystemProcess(&detachView);
        Section->ViewAddress = nullptr;
    }
    SystemProcessAttach attach;
    AttachSystemProcess(&attach);
    PVOID base = nullptr;
    SIZE_T size = Length;
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)Offset;
    ULONG protect = (Section->SectionAccess & SECTION_MAP_WRITE) ? PAGE_READWRITE : PAGE_READONLY;
    // The offset is passed in and out: the system moves it down to its allocation boundary. With a
    // 64 KiB boundary, an Offset of 70000 maps from 65536, and byte 70000 sits at the base + 4464.
    NTSTATUS status =
        ZwMapViewOfSection(Section->SectionHandle, ZwCurrentProcess(), &base, 0, 0, &at, &size, ViewUnmap, 0, protect);
    DetachSystemProcess(&attach);
    if (!NT_SUCCESS(status)) return status;
    // The view starts where the system put its start (an allocation boundary at or below Offset).
    Section->ViewAddress = base;
    Section->ViewOffset = (ULONGLONG)at.QuadPart;
    // The mapped size can reach past the section's end, so the usable length is capped at what
    // lies inside the section.
    ULONGLONG inside = Section->SectionSize - Section->ViewOffset;
    Section->ViewValidLength = size < inside ? size : inside;
    return STATUS_SUCCESS;
}

VOID UnmapImageSection(ImageSection** Section) {
    if (!Section || !*Section) return;
    ImageSection* section = *Section;
    SystemProcessAttach attach;
    AttachSystemProcess(&attach);
    if (section->ViewAddress) ZwUnmapViewOfSection(ZwCurrentProcess(), section->ViewAddress);
    // The view is unmapped and the owned section handle is closed while attached, because both
    // were made in the System process.
    if ((section->Flags & IMAGE_SECTION_OWNS_HANDLE) && section->SectionHandle) ZwClose(section->SectionHandle);
    DetachSystemProcess(&attach);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(Section));
}
