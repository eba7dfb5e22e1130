// Module lists and the records kept at start.
#include "ModuleList.h"

#include "FileAccess.h"
#include "OwnedUnicodeString.h"
#include "Paths.h"
#include "PoolTags.h"
#include "Wildcard.h"

#include <ntimage.h>

namespace {

constexpr ULONG kFirstModuleQueryBytes = 4096;

BOOLEAN UsableEntry(PKLDR_DATA_TABLE_ENTRY Entry) {
    return Entry->DllBase && Entry->FullDllName.Buffer && Entry->FullDllName.Length >= 2 && Entry->BaseDllName.Buffer &&
           Entry->BaseDllName.Length >= 2;
}

// Appends a counted string and its characters at *Cursor.
PUNICODE_STRING PlaceString(PUCHAR* Cursor, const WCHAR* Characters, USHORT Length) {
    // The header goes at *Cursor and the characters right behind it, NUL-terminated; the cursor
    // then moves on by exactly StringRoom(Length), so the sizing pass and the placing pass of a
    // block always agree on where each string starts.
    auto* string = reinterpret_cast<PUNICODE_STRING>(*Cursor);
    auto* buffer = reinterpret_cast<PWCHAR>(string + 1);
    if (Length) RtlCopyMemory(buffer, Characters, Length);
    buffer[Length / sizeof(WCHAR)] = UNICODE_NULL;
    string->Buffer = buffer;
    string->Length = Length;
    string->MaximumLength = (USHORT)(Length + sizeof(WCHAR));
    *Cursor += (sizeof(UNICODE_STRING) + Length + sizeof(WCHAR) + 7) & ~(SIZE_T)7;
    return string;
}

// Room for one placed string: header, characters and terminator, rounded up to 8 so the next
// header stays aligned. For example, with a 16-byte header on a 64-bit build, a 10-byte name takes
// 16 + 10 + 2 = 28 bytes, which rounds up to 32.
SIZE_T StringRoom(USHORT Length) { return (sizeof(UNICODE_STRING) + Length + sizeof(WCHAR) + 7) & ~(SIZE_T)7; }

// The entry point an image's PE header names, or NULL for an image without a valid header.
PVOID ImageEntryPoint(PVOID ImageBase) {
    auto* dos = static_cast<PIMAGE_DOS_HEADER>(ImageBase);
    // The header offset is accepted only in the range 1 through 0x1000 before anything at that
    // offset is read.
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 0x1000) return nullptr;
    auto* nt = reinterpret_cast<PIMAGE_NT_HEADERS64>(static_cast<PUCHAR>(ImageBase) + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
    // The entry point is the image base plus the optional header's AddressOfEntryPoint RVA; the
    // 64-bit header layout is assumed.
    return static_cast<PUCHAR>(ImageBase) + nt->OptionalHeader.AddressOfEntryPoint;
}

// Builds NtdllImageRecord from its parts.
NTSTATUS SetNtdllRecord(PVOID Base, ULONG Size, PVOID Entry, USHORT LoadCount, ULONG Flags, PCUNICODE_STRING FullPath) {
    // Scans back from the end to the last backslash; nameStart is the character index right after
    // it, or 0 when there is none. For "\A\ntdll.dll" (12 characters), the last backslash sits at
    // index 2, so nameStart is 3 and nameLength is (12 - 3) * 2 = 18 bytes.
    USHORT nameStart = FullPath->Length / sizeof(WCHAR);
    while (nameStart > 0 && FullPath->Buffer[nameStart - 1] != u'\\') nameStart--;
    USHORT nameLength = (USHORT)(FullPath->Length - nameStart * sizeof(WCHAR));
    // One block holds the record, then the full path and its NUL, then the file name and its NUL;
    // the two terminators are the 2 * sizeof(WCHAR).
    SIZE_T bytes = sizeof(NtdllImage) + FullPath->Length + nameLength + 2 * sizeof(WCHAR);
    auto* record = static_cast<NtdllImage*>(PoolAllocateRoutine(bytes, TAG_NTDLL_RECORD, NonPagedPoolNx));
    if (!record) return STATUS_INSUFFICIENT_RESOURCES;
    record->ImageBase = Base;
    record->ImageSize = Size;
    record->EntryPoint = Entry;
    record->LoadCount = LoadCount;
    record->Flags = Flags;
    auto* chars = reinterpret_cast<PWCHAR>(record + 1);
    RtlCopyMemory(chars, FullPath->Buffer, FullPath->Length);
    chars[FullPath->Length / sizeof(WCHAR)] = UNICODE_NULL;
    record->FullPath = {FullPath->Length, (USHORT)(FullPath->Length + sizeof(WCHAR)), chars};
    // The file name starts one character past the full path's terminator.
    PWCHAR name = chars + FullPath->Length / sizeof(WCHAR) + 1;
    RtlCopyMemory(name, FullPath->Buffer + nameStart, nameLength);
    name[nameLength / sizeof(WCHAR)] = UNICODE_NULL;
    record->FileName = {nameLength, (USHORT)(nameLength + sizeof(WCHAR)), name};
    // The previous record is released only after the new one is fully built, so an allocation
    // failure leaves the old record in place.
    PoolFreeRoutine(&NtdllImageRecord);
    NtdllImageRecord = record;
    return STATUS_SUCCESS;
}

// Path supplies only the names stored in the record; the file opened is always the fixed
// \SystemRoot name.
NTSTATUS QueryNtdllImage(PCUNICODE_STRING Path) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\SystemRoot\\System32\\ntdll.dll");
    HANDLE file;
    NTSTATUS status = OpenFileByName(&name, nullptr, FALSE, FILE_SHARE_READ, &file, nullptr);
    // A missing path is reported as STATUS_REINITIALIZATION_NEEDED rather than as the open's own
    // status.
    if (status == STATUS_OBJECT_PATH_NOT_FOUND) return STATUS_REINITIALIZATION_NEEDED;
    if (!NT_SUCCESS(status)) return status;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE section;
    // An image section created on the file lets ZwQuerySection report the image information
    // without mapping any view.
    status = ZwCreateSection(&section, SECTION_QUERY, &attributes, nullptr, PAGE_READONLY, SEC_IMAGE, file);
    if (NT_SUCCESS(status)) {
        SECTION_IMAGE_INFORMATION image{};
        status = ZwQuerySection(section, SectionImageInformation, &image, sizeof(image), nullptr);
        if (NT_SUCCESS(status))
            status = SetNtdllRecord(image.TransferAddress, image.ImageFileSize, image.TransferAddress, 0, 0, Path);
        ZwClose(section);
    }
    ZwClose(file);
    return status;
}

} // namespace

NTSTATUS CollectModuleList(PLIST_ENTRY ListHead, BOOLEAN KernelList, ModuleRecord** Modules, ULONG* Count) {
    UNREFERENCED_PARAMETER(KernelList);
    if (!ListHead || !Modules || !Count) return STATUS_INVALID_PARAMETER;
    if (!ListHead->Flink || ListHead->Flink == ListHead) return STATUS_NO_MORE_ENTRIES;
    // The driver's own loader entry, which replaces any entry that has no base or names.
    auto* own = DriverObject ? static_cast<PKLDR_DATA_TABLE_ENTRY>(DriverObject->DriverSection) : nullptr;
    auto* ntdll = static_cast<NtdllImage*>(NtdllImageRecord);

    // Two passes with the same filtering: the first counts entries and sizes their strings, the
    // second fills the records. The index < count guard in the second loop keeps it inside the
    // array.
    ULONG count = ntdll ? 1 : 0;
    SIZE_T strings = ntdll ? StringRoom(ntdll->FullPath.Length) + StringRoom(ntdll->FileName.Length) : 0;
    for (PLIST_ENTRY e = ListHead->Flink; e != ListHead; e = e->Flink) {
        // A NULL link is refused here, in the sizing pass, before anything is allocated.
        if (!e) return STATUS_INVALID_PARAMETER;
        auto* entry = CONTAINING_RECORD(e, KLDR_DATA_TABLE_ENTRY, InLoadOrderLinks);
        if (!UsableEntry(entry)) entry = own;
        if (!entry || !UsableEntry(entry)) continue;
        count++;
        strings += StringRoom(entry->FullDllName.Length) + StringRoom(entry->BaseDllName.Length);
        if (!e->Flink) return STATUS_INVALID_PARAMETER;
    }
    if (!count) return STATUS_NO_MORE_ENTRIES;
    // The record array is rounded up to 8 so that the string area after it starts aligned.
    SIZE_T arrayBytes = (count * sizeof(ModuleRecord) + 7) & ~(SIZE_T)7;
    auto* records =
        static_cast<ModuleRecord*>(PoolAllocateRoutine(arrayBytes + strings, TAG_OBJECT_NAME, NonPagedPoolNx));
    if (!records) return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR cursor = reinterpret_cast<PUCHAR>(records) + arrayBytes;
    ULONG index = 0;
    if (ntdll) {
        // ntdll's record always takes slot 0 when present, with no section pointer.
        ModuleRecord& r = records[index++];
        r = ModuleRecord{ntdll->ImageBase, ntdll->ImageSize, ntdll->EntryPoint, ntdll->LoadCount, nullptr, 0,
                         nullptr,          nullptr};
        r.FullPath = PlaceString(&cursor, ntdll->FullPath.Buffer, ntdll->FullPath.Length);
        r.FileName = PlaceString(&cursor, ntdll->FileName.Buffer, ntdll->FileName.Length);
    }
    // Count receives index, the number of records actually filled.
    for (PLIST_ENTRY e = ListHead->Flink; e != ListHead && index < count; e = e->Flink) {
        auto* entry = CONTAINING_RECORD(e, KLDR_DATA_TABLE_ENTRY, InLoadOrderLinks);
        if (!UsableEntry(entry)) entry = own;
        if (!entry || !UsableEntry(entry)) continue;
        ModuleRecord& r = records[index++];
        r = ModuleRecord{
            entry->DllBase, entry->SizeOfImage, entry->EntryPoint, entry->LoadCount, entry->SectionPointer, 0, nullptr,
            nullptr};
        r.FullPath = PlaceString(&cursor, entry->FullDllName.Buffer, entry->FullDllName.Length);
        r.FileName = PlaceString(&cursor, entry->BaseDllName.Buffer, entry->BaseDllName.Length);
    }
    *Modules = records;
    *Count = index;
    return STATUS_SUCCESS;
}

NTSTATUS GetProcessModuleList(PEPROCESS Process, ModuleRecord** Modules, ULONG* Count) {
    if (!Process || !Modules || !Count) return STATUS_INVALID_PARAMETER;
    // Only SystemProcess is handled; every other process is refused.
    if (Process != SystemProcess) return STATUS_INVALID_PARAMETER;
    auto* own = DriverObject ? static_cast<PKLDR_DATA_TABLE_ENTRY>(DriverObject->DriverSection) : nullptr;
    // The driver's own entry serves as the list head, so the walk covers the rest of the ring and
    // stops when it gets back to this entry.
    if (!own) return STATUS_INVALID_DEVICE_STATE;
    // ExAcquireResourceSharedLite requires normal kernel APCs to be disabled, so the critical
    // region is entered first and left only after the release.
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&PsLoadedModuleResource, TRUE);
    NTSTATUS status = CollectModuleList(&own->InLoadOrderLinks, TRUE, Modules, Count);
    ExReleaseResourceLite(&PsLoadedModuleResource);
    KeLeaveCriticalRegion();
    return status;
}

NTSTATUS QueryNtdllImageInformation() {
    if (!System32Path) return STATUS_REINITIALIZATION_NEEDED;
    UNICODE_STRING file = RTL_CONSTANT_STRING(u"\\ntdll.dll");
    OwnedUnicodeString* path;
    NTSTATUS status = JoinPath(&System32Path->String, &file, &path);
    if (!NT_SUCCESS(status)) return status;
    status = QueryNtdllImage(&path->String);
    FreeOwnedString(&path);
    return status;
}

NTSTATUS FindNtdllModule() {
    if (!System32Path) return STATUS_REINITIALIZATION_NEEDED;
    UNICODE_STRING file = RTL_CONSTANT_STRING(u"\\ntdll.dll");
    OwnedUnicodeString* path;
    NTSTATUS status = JoinPath(&System32Path->String, &file, &path);
    if (!NT_SUCCESS(status)) return status;

    // The module query is tried once with 4096 bytes and retried once at twice the reported need,
    // leaving headroom for modules loaded between the two calls.
    ULONG bytes = kFirstModuleQueryBytes;
    auto* modules = static_cast<PRTL_PROCESS_MODULES>(PoolAllocateRoutine(bytes, TAG_OBJECT_NAME, NonPagedPoolNx));
    ULONG needed = 0;
    status = modules ? ZwQuerySystemInformation(SystemModuleInformation, modules, bytes, &needed)
                     : STATUS_INSUFFICIENT_RESOURCES;
    if (status == STATUS_INFO_LENGTH_MISMATCH) {
        PVOID block = modules;
        PoolFreeRoutine(&block);
        bytes = needed * 2;
        modules = static_cast<PRTL_PROCESS_MODULES>(PoolAllocateRoutine(bytes, TAG_OBJECT_NAME, NonPagedPoolNx));
        status = modules ? ZwQuerySystemInformation(SystemModuleInformation, modules, bytes, &needed)
                         : STATUS_INSUFFICIENT_RESOURCES;
    }
    BOOLEAN found = FALSE;
    UNICODE_STRING pattern = RTL_CONSTANT_STRING(u"*\\System32\\ntdll.dll");
    // The loop runs only while status is a success, which also guarantees that modules is
    // non-NULL.
    for (ULONG i = 0; NT_SUCCESS(status) && !found && i < modules->NumberOfModules; i++) {
        const RTL_PROCESS_MODULE_INFORMATION& m = modules->Modules[i];
        WCHAR wide[256];
        USHORT length = 0;
        // FullPathName holds 8-bit characters; each one is widened by a plain copy into wide,
        // whose 256 slots are assumed to cover the field.
        while (length < sizeof(m.FullPathName) && m.FullPathName[length]) {
            wide[length] = m.FullPathName[length];
            length++;
        }
        // A length equal to the field size means no NUL was found inside the field.
        if (length == 0 || length == sizeof(m.FullPathName)) {
            status = STATUS_INVALID_PARAMETER; // a missing path, or one without its end inside the record
            break;
        }
        UNICODE_STRING modulePath{(USHORT)(length * sizeof(WCHAR)), (USHORT)(length * sizeof(WCHAR)), wide};
        // The match ignores case, so a path under any volume or prefix that ends in
        // \System32\ntdll.dll is taken.
        if (MatchWildcard(&modulePath, &pattern, MATCH_IGNORE_CASE)) {
            // Unlike the section fallback, the entry point here is read from the loaded image's
            // own PE header.
            status = SetNtdllRecord(m.ImageBase, m.ImageSize, ImageEntryPoint(m.ImageBase), m.LoadCount, m.Flags,
                                    &modulePath);
            found = TRUE;
        }
    }
    PVOID block = modules;
    PoolFreeRoutine(&block);
    // The image section is queried only when the list query succeeded and no module matched; a
    // failed query is returned as it is.
    if (NT_SUCCESS(status) && !found) status = QueryNtdllImage(&path->String);
    FreeOwnedString(&path);
    return status;
}

NTSTATUS FindModuleByAddress(PVOID Reserved, PVOID Address) {
    UNREFERENCED_PARAMETER(Reserved);
    if (!SystemProcess || !Address) return STATUS_INVALID_PARAMETER;
    ModuleRecord* modules;
    ULONG count;
    NTSTATUS status = GetProcessModuleList(SystemProcess, &modules, &count);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_DLL_NOT_FOUND;
    for (ULONG i = 0; i < count; i++) {
        const ModuleRecord& m = modules[i];
        auto base = reinterpret_cast<ULONG_PTR>(m.ImageBase), at = reinterpret_cast<ULONG_PTR>(Address);
        // Half-open range: an address equal to base + ImageSize lies outside the module.
        if (at < base || at >= base + m.ImageSize) continue;
        // The copy has the same layout as a list entry: the record, then its two strings placed
        // behind it.
        SIZE_T bytes = sizeof(ModuleRecord) + StringRoom(m.FullPath->Length) + StringRoom(m.FileName->Length);
        auto* copy = static_cast<ModuleRecord*>(PoolAllocateRoutine(bytes, TAG_OBJECT_NAME, NonPagedPoolNx));
        if (!copy) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        *copy = m;
        PUCHAR cursor = reinterpret_cast<PUCHAR>(copy + 1);
        copy->FullPath = PlaceString(&cursor, m.FullPath->Buffer, m.FullPath->Length);
        copy->FileName = PlaceString(&cursor, m.FileName->Buffer, m.FileName->Length);
        // Any earlier KernelModuleName record is freed and replaced.
        PoolFreeRoutine(&KernelModuleName);
        KernelModuleName = copy;
        status = STATUS_SUCCESS;
        break;
    }
    PVOID block = modules;
    PoolFreeRoutine(&block);
    return status;
}
