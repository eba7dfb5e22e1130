// Sections and their views: data sections over host files, mapped as shared mappings of the host file into a
// process's user address space, so that a write through a view reaches the file (and a write to the file
// shows in every view); image sections are made in ImageSection.cpp.
#include "HostFiles.h"
#include "KernelCaller.h"
#include "MemoryManager.h"
#include "Section.h"

#include <sim/Verifier.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

using namespace ntos;

namespace {

// View offsets are rounded down to multiples of this size.
constexpr uint64_t kAllocationGranularity = 64 * 1024;

// Created once by SectionType.
POBJECT_TYPE g_SectionType;

// Image sections hold no descriptor or file here. A data section closes its duplicated descriptor
// and drops its file reference.
void DeleteSection(PVOID body) {
    auto* section = static_cast<SectionBody*>(body);
    if (section->Image) return;
    if (section->Fd >= 0) close(section->Fd);
    if (section->File) Dereference(section->File);
}

bool ValidProtection(ULONG protection) { return protection == PAGE_READONLY || protection == PAGE_READWRITE; }

NTSTATUS CreateDataSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                           PLARGE_INTEGER MaximumSize, ULONG Protection, ULONG Attributes, HANDLE FileHandle) {
    // Only SEC_COMMIT, SEC_RESERVE and SEC_NOCACHE are accepted, and never SEC_COMMIT together
    // with SEC_RESERVE.
    constexpr ULONG allowed = SEC_COMMIT | SEC_RESERVE | SEC_NOCACHE;
    if ((Attributes & ~allowed) || ((Attributes & SEC_COMMIT) && (Attributes & SEC_RESERVE))) {
        return STATUS_INVALID_PARAMETER_6;
    }
    if (!ValidProtection(Protection)) return STATUS_INVALID_PAGE_PROTECTION;
    if (!FileHandle) return STATUS_NOT_IMPLEMENTED; // sections backed by the paging file
    if (MaximumSize && MaximumSize->QuadPart < 0) return STATUS_INVALID_PARAMETER;

    KPROCESSOR_MODE mode = ExGetPreviousMode();
    PVOID object;
    ACCESS_MASK granted = 0;
    // No access is demanded at lookup. The granted rights come back and are checked against
    // `needed` below.
    NTSTATUS status = ReferenceByHandle(FileHandle, 0, FileType(), mode, &object, &granted);
    if (!NT_SUCCESS(status)) return status;
    auto* file = static_cast<PFILE_OBJECT>(object);
    // The handle's own rights decide, whoever the caller is: reading for any view, writing for read-write.
    ACCESS_MASK needed = FILE_READ_DATA | (Protection == PAGE_READWRITE ? FILE_WRITE_DATA : 0);
    int fd = HostFileDescriptor(file);
    struct stat st;
    if ((granted & needed) != needed)
        status = STATUS_ACCESS_DENIED;
    else if (fd < 0 || fstat(fd, &st) != 0)
        status = STATUS_INVALID_FILE_FOR_SECTION;
    uint64_t size = 0;
    if (NT_SUCCESS(status)) {
        // A nonzero MaximumSize wins; otherwise the file's size is used. For example, a 10000-byte
        // file with MaximumSize 65536 and PAGE_READWRITE is extended to 65536 bytes.
        size = MaximumSize && MaximumSize->QuadPart ? (uint64_t)MaximumSize->QuadPart : (uint64_t)st.st_size;
        if (size == 0) {
            status = STATUS_MAPPED_FILE_SIZE_ZERO;
        } else if (size > (uint64_t)st.st_size) {
            // A section larger than its file extends a file it may write; a read-only one cannot grow it.
            if (Protection != PAGE_READWRITE)
                status = STATUS_SECTION_TOO_BIG;
            else if (ftruncate(fd, (off_t)size) != 0)
                status = STATUS_DISK_FULL;
        }
    }
    // The section gets its own descriptor, which DeleteSection closes.
    int copy = NT_SUCCESS(status) ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (NT_SUCCESS(status) && copy < 0) status = STATUS_INSUFFICIENT_RESOURCES;
    // Every failure after the lookup drops the file reference.
    if (!NT_SUCCESS(status)) {
        Dereference(file);
        return status;
    }
    PVOID body = CreateObject(SectionType(), sizeof(SectionBody));
    // The section body is built in place in the object's memory.
    auto* section = new (body) SectionBody{};
    section->Fd = copy;
    section->Size = size;
    section->Protection = Protection;
    // SEC_FILE is always set. When no attributes were given, SEC_COMMIT is added.
    section->Attributes = SEC_FILE | (Attributes ? Attributes : SEC_COMMIT);
    section->File = file; // the section keeps the file object
    // Without object attributes the handle is a kernel handle.
    status = CreateHandle(body, DesiredAccess, ObjectAttributes ? ObjectAttributes->Attributes : OBJ_KERNEL_HANDLE,
                          mode, SectionHandle);
    // The creation reference is dropped whether or not the handle was made. On success, the handle
    // holds the section.
    Dereference(body);
    return status;
}

// The process of a process handle, referenced.
NTSTATUS ReferenceProcess(HANDLE ProcessHandle, KPROCESSOR_MODE mode, PEPROCESS* process) {
    PVOID object;
    // The process handle must grant PROCESS_VM_OPERATION.
    NTSTATUS status = ReferenceByHandle(ProcessHandle, PROCESS_VM_OPERATION, *PsProcessType, mode, &object, nullptr);
    if (NT_SUCCESS(status)) *process = static_cast<PEPROCESS>(object);
    return status;
}

NTSTATUS MapView(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, PLARGE_INTEGER SectionOffset,
                 PSIZE_T ViewSize, ULONG Win32Protect) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "ZwMapViewOfSection above PASSIVE_LEVEL");
    if (!BaseAddress || !ViewSize) return STATUS_INVALID_PARAMETER;
    if (!ValidProtection(Win32Protect)) return STATUS_INVALID_PAGE_PROTECTION;
    // A base address chosen by the caller is refused.
    if (*BaseAddress) return STATUS_NOT_IMPLEMENTED; // views go where the system puts them
    int64_t asked = SectionOffset ? SectionOffset->QuadPart : 0;
    if (asked < 0) return STATUS_INVALID_PARAMETER;

    KPROCESSOR_MODE mode = ExGetPreviousMode();
    // A read view needs SECTION_MAP_READ, and a read-write view also needs SECTION_MAP_WRITE.
    ACCESS_MASK access = SECTION_MAP_READ | (Win32Protect == PAGE_READWRITE ? SECTION_MAP_WRITE : 0);
    PVOID object;
    NTSTATUS status = ReferenceByHandle(SectionHandle, access, SectionType(), mode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* section = static_cast<SectionBody*>(object);
    PEPROCESS process = nullptr;
    // Image sections cannot be mapped here, and a read-write view needs a read-write section.
    if (section->Image)
        status = STATUS_NOT_IMPLEMENTED;
    else if (Win32Protect == PAGE_READWRITE && section->Protection != PAGE_READWRITE)
        status = STATUS_SECTION_PROTECTION;
    if (NT_SUCCESS(status)) status = ReferenceProcess(ProcessHandle, mode, &process);
    if (!NT_SUCCESS(status)) {
        Dereference(section);
        return status;
    }

    // The view starts at the allocation boundary at or below the offset asked for and ends on a page.
    uint64_t offset = (uint64_t)asked & ~(kAllocationGranularity - 1);
    uint64_t size = *ViewSize;
    // Bounds are checked against the offset asked for, not the rounded one. A size of 0 means up
    // to the section's end.
    if ((uint64_t)asked >= section->Size)
        status = STATUS_INVALID_VIEW_SIZE;
    else if (size == 0)
        size = section->Size - (uint64_t)asked;
    else if (size > section->Size - (uint64_t)asked)
        status = STATUS_INVALID_VIEW_SIZE;
    // The bytes between the rounded offset and the asked offset are added, then the total is
    // rounded up to a page. For example, asking 0x11000 of a 0x30000 section with size 0 gives
    // 0x1F000 + 0x1000, which stays 0x20000. On failure the value is unused.
    size = (size + ((uint64_t)asked - offset) + PAGE_SIZE - 1) & ~(uint64_t)(PAGE_SIZE - 1);

    uint64_t base = 0;
    if (NT_SUCCESS(status)) {
        MemoryManager& mm = Mm();
        std::lock_guard<std::mutex> guard(mm.Lock);
        // The address range comes from the user arena under the lock.
        if (!mm.User.Take(size, &base)) {
            status = STATUS_NO_MEMORY;
        } else {
            int protection = PROT_READ | (Win32Protect == PAGE_READWRITE ? PROT_WRITE : 0);
            // MAP_FIXED replaces the PROT_NONE reservation with a shared mapping of the section's
            // descriptor, starting at the rounded offset.
            void* got = mmap((void*)base, size, protection, MAP_SHARED | MAP_FIXED, section->Fd, (off_t)offset);
            if (got == MAP_FAILED) {
                // On failure the range is made PROT_NONE again before it goes back to the arena,
                // so it stays reserved.
                mmap((void*)base, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
                mm.User.Give(base, size);
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                // The view records no frame runs. MmFreePagesFromMdl's overlap check therefore
                // never matches it.
                Mapping view;
                view.Base = base;
                view.Pages = size / PAGE_SIZE;
                view.Mode = UserMode;
                view.Process = process;
                view.Section = section; // the view keeps the section (and so the file)
                mm.Mappings[base] = std::move(view);
            }
        }
    }
    // The process reference is dropped on every path; the view keeps only the pointer.
    Dereference(process);
    if (!NT_SUCCESS(status)) {
        Dereference(section);
        return status;
    }
    *BaseAddress = (PVOID)base;
    *ViewSize = size;
    // The offset is written back rounded down. For example, 0x11000 becomes 0x10000.
    if (SectionOffset) SectionOffset->QuadPart = (LONGLONG)offset;
    return STATUS_SUCCESS;
}

NTSTATUS UnmapView(HANDLE ProcessHandle, PVOID BaseAddress) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "ZwUnmapViewOfSection above PASSIVE_LEVEL");
    PEPROCESS process;
    NTSTATUS status = ReferenceProcess(ProcessHandle, ExGetPreviousMode(), &process);
    if (!NT_SUCCESS(status)) return status;
    PVOID section = nullptr;
    {
        MemoryManager& mm = Mm();
        std::lock_guard<std::mutex> guard(mm.Lock);
        // Any address inside the view names it.
        uint64_t address = (uint64_t)BaseAddress;
        // Stepping back from upper_bound finds the mapping with the greatest base at or below the
        // address. It must then be a view of this process that contains the address. For example,
        // a 4-page view at B matches B + 0x2345.
        auto it = mm.Mappings.upper_bound(address);
        if (it != mm.Mappings.begin()) {
            --it;
            Mapping& view = it->second;
            if (view.Section && view.Process == process && address < view.Base + view.Pages * PAGE_SIZE) {
                uint64_t bytes = view.Pages * PAGE_SIZE;
                // The view becomes PROT_NONE anonymous memory again. This drops the file mapping
                // while keeping the address range reserved.
                mmap((void*)view.Base, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
                     0);
                mm.User.Give(view.Base, bytes);
                // The view's section reference is taken over here and dropped after the lock is
                // released.
                section = view.Section;
                mm.Mappings.erase(it);
            }
        }
    }
    Dereference(process);
    if (!section) return STATUS_NOT_MAPPED_VIEW;
    Dereference(section);
    return STATUS_SUCCESS;
}

NTSTATUS QuerySection(HANDLE SectionHandle, SECTION_INFORMATION_CLASS SectionInformationClass, PVOID SectionInformation,
                      SIZE_T SectionInformationLength, PSIZE_T ReturnLength) {
    SIZE_T needed;
    // The information class alone decides the needed size.
    if (SectionInformationClass == SectionBasicInformation)
        needed = sizeof(SECTION_BASIC_INFORMATION);
    else if (SectionInformationClass == SectionImageInformation)
        needed = sizeof(SECTION_IMAGE_INFORMATION);
    else
        return STATUS_INVALID_INFO_CLASS;
    PVOID object;
    NTSTATUS status =
        ReferenceByHandle(SectionHandle, SECTION_QUERY, SectionType(), ExGetPreviousMode(), &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* section = static_cast<SectionBody*>(object);
    // Image information on a data section fails. ReturnLength is written only after the handle
    // check and this test.
    if (SectionInformationClass == SectionImageInformation && !section->Image) {
        status = STATUS_SECTION_NOT_IMAGE;
    } else {
        if (ReturnLength) *ReturnLength = needed;
        if (SectionInformationLength < needed) status = STATUS_INFO_LENGTH_MISMATCH;
    }
    if (NT_SUCCESS(status) && SectionInformationClass == SectionImageInformation) {
        std::memcpy(SectionInformation, &section->ImageInformation, needed);
    } else if (NT_SUCCESS(status)) {
        SECTION_BASIC_INFORMATION basic{};
        // Image sections report SEC_FILE | SEC_IMAGE and the image's file size. Data sections
        // report their stored attributes and size.
        basic.AllocationAttributes = section->Image ? SEC_FILE | SEC_IMAGE : section->Attributes;
        basic.MaximumSize.QuadPart =
            (LONGLONG)(section->Image ? section->ImageInformation.ImageFileSize : section->Size);
        std::memcpy(SectionInformation, &basic, needed);
    }
    Dereference(object);
    return status;
}

} // namespace

namespace ntos {

POBJECT_TYPE SectionType() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Created once, whichever thread first asks for the type.
        g_SectionType = CreateType(u"Section", {0x20005, 0x20002, 0x20008, SECTION_ALL_ACCESS}, DeleteSection);
    });
    return g_SectionType;
}

} // namespace ntos

extern "C" NTSTATUS ZwCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, PLARGE_INTEGER MaximumSize,
                                    ULONG SectionPageProtection, ULONG AllocationAttributes, HANDLE FileHandle) {
    // Named sections are refused. SEC_IMAGE goes to CreateImageSection, and everything else
    // becomes a data section.
    return AsKernelCaller([&] {
        if (!SectionHandle) return STATUS_INVALID_PARAMETER;
        if (ObjectAttributes && ObjectAttributes->ObjectName && ObjectAttributes->ObjectName->Length) {
            return STATUS_NOT_IMPLEMENTED; // named sections
        }
        if (AllocationAttributes & SEC_IMAGE) {
            return CreateImageSection(SectionHandle, DesiredAccess, ObjectAttributes, FileHandle);
        }
        return CreateDataSection(SectionHandle, DesiredAccess, ObjectAttributes, MaximumSize, SectionPageProtection,
                                 AllocationAttributes, FileHandle);
    });
}

extern "C" NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR,
                                       SIZE_T, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize, SECTION_INHERIT, ULONG,
                                       ULONG Win32Protect) {
    // The zero bits, commit size, inheritance and allocation type arguments are ignored.
    return AsKernelCaller(
        [&] { return MapView(SectionHandle, ProcessHandle, BaseAddress, SectionOffset, ViewSize, Win32Protect); });
}

extern "C" NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress) {
    return AsKernelCaller([&] { return UnmapView(ProcessHandle, BaseAddress); });
}

extern "C" NTSTATUS ZwQuerySection(HANDLE SectionHandle, SECTION_INFORMATION_CLASS SectionInformationClass,
                                   PVOID SectionInformation, SIZE_T SectionInformationLength, PSIZE_T ReturnLength) {
    return AsKernelCaller([&] {
        return QuerySection(SectionHandle, SectionInformationClass, SectionInformation, SectionInformationLength,
                            ReturnLength);
    });
}
