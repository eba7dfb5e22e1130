// The kernel's loaded-module list: the kernel image itself ("ntoskrnl.exe", the ntos library's address
// range) and every loaded driver, guarded by PsLoadedModuleResource; SystemModuleInformation snapshots it.
#include "Kernel.h"
#include "SystemInformation.h"

#include <ntimage.h>

#include <link.h>

#include <cstring>

namespace ntos {
namespace {

// Address is the input; Base and End come back as the span of the loaded object that contains it.
struct RangeQuery {
    uintptr_t Address;
    uintptr_t Base = 0;
    uintptr_t End = 0;
};

// Callback for dl_iterate_phdr. It takes the span from the lowest start to the highest end of the
// object's PT_LOAD segments, so gaps between segments count as inside. Returning 1 stops the walk
// at the first object that holds Address. For example, dlpi_addr 0x7f0000000000 with segments at
// 0x1000 (0x500 bytes) and 0x3000 (0x200 bytes) gives 0x7f0000001000 up to 0x7f0000003200.
int FindRange(struct dl_phdr_info* info, size_t, void* data) {
    auto* q = static_cast<RangeQuery*>(data);
    // An object with no PT_LOAD segment keeps low above high, so no address matches it.
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        low = std::min(low, start);
        high = std::max(high, start + ph.p_memsz);
    }
    if (low <= q->Address && q->Address < high) {
        q->Base = low;
        q->End = high;
        return 1;
    }
    return 0;
}

} // namespace

// The machine's list (Kernel::Modules).
struct ModuleList {
    KLDR_DATA_TABLE_ENTRY Head{}; // a list head shaped like an entry, all zero but its links
    KLDR_DATA_TABLE_ENTRY Kernel{};
    KLDR_DATA_TABLE_ENTRY Ntdll{};
    std::u16string NtdllFull = u"\\SystemRoot\\System32\\ntdll.dll";
    std::u16string NtdllBase = u"ntdll.dll";
    // Page-aligned buffer that MakeNtdllHeaders writes into and that the ntdll entry points at.
    // Its zero fill leaves every header field it doesn't set at 0.
    alignas(4096) char NtdllImage[0x2000] = {};
    std::u16string KernelFull = u"\\SystemRoot\\system32\\ntoskrnl.exe";
    std::u16string KernelBase = u"ntoskrnl.exe";
};

namespace {

// Valid only after InitLoadedModules has set K().Modules.
ModuleList& Modules() { return *K().Modules; }

// Points the UNICODE_STRING at the string's own buffer, so the u16string must outlive the entry
// and must not be resized. Length is in bytes: "ntdll.dll" has 9 characters, giving 18.
void SetName(UNICODE_STRING& target, std::u16string& text) {
    target.Buffer = text.data();
    target.Length = target.MaximumLength = (USHORT)(text.size() * sizeof(WCHAR));
}

} // namespace

// The headers of the system's ntdll image: a 64-bit DLL of 0x2000 bytes with its entry point at 0x1010.
void MakeNtdllHeaders(void* image) {
    auto* dos = static_cast<PIMAGE_DOS_HEADER>(image);
    dos->e_magic = IMAGE_DOS_SIGNATURE;
    dos->e_lfanew = 0x80;
    auto* nt = reinterpret_cast<PIMAGE_NT_HEADERS64>(static_cast<char*>(image) + 0x80);
    nt->Signature = IMAGE_NT_SIGNATURE;
    nt->FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
    nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
    nt->FileHeader.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_DLL;
    nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    nt->OptionalHeader.AddressOfEntryPoint = 0x1010;
    nt->OptionalHeader.ImageBase = 0x180000000ULL;
    nt->OptionalHeader.SectionAlignment = 0x1000;
    nt->OptionalHeader.FileAlignment = 0x200;
    nt->OptionalHeader.MajorOperatingSystemVersion = 10;
    nt->OptionalHeader.MajorSubsystemVersion = 10;
    nt->OptionalHeader.SizeOfImage = 0x2000;
    nt->OptionalHeader.SizeOfHeaders = 0x400;
    nt->OptionalHeader.Subsystem = IMAGE_SUBSYSTEM_NATIVE;
    nt->OptionalHeader.SizeOfStackReserve = 0x40000;
    nt->OptionalHeader.SizeOfStackCommit = 0x1000;
    nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
}

// When no loaded object holds the address, it returns false and leaves *base and *size untouched.
// The size is cut to 32 bits.
bool ModuleRange(const void* address, PVOID* base, ULONG* size) {
    RangeQuery q{(uintptr_t)address};
    if (!dl_iterate_phdr(FindRange, &q)) return false;
    *base = (PVOID)q.Base;
    *size = (ULONG)(q.End - q.Base);
    return true;
}

// Boot: an empty list holding the kernel's own entry.
void InitLoadedModules(Kernel& k) {
    k.Modules = new ModuleList;
    ModuleList& m = *k.Modules;
    // The resource is initialized only while its Lock is null, so a later call leaves an
    // initialized resource alone.
    if (!PsLoadedModuleResource.Lock) ExInitializeResourceLite(&PsLoadedModuleResource);
    InitializeListHead(&m.Head.InLoadOrderLinks);
    m.Kernel = KLDR_DATA_TABLE_ENTRY{};
    // The kernel entry spans the loaded object that holds this function. The result is ignored: if
    // none is found, DllBase and SizeOfImage stay zero from the reset above.
    ModuleRange((const void*)&InitLoadedModules, &m.Kernel.DllBase, &m.Kernel.SizeOfImage);
    m.Kernel.EntryPoint = m.Kernel.DllBase;
    SetName(m.Kernel.FullDllName, m.KernelFull);
    SetName(m.Kernel.BaseDllName, m.KernelBase);
    m.Kernel.LoadCount = 1;
    // Kernel first, then ntdll, so the query reports them at load-order indices 0 and 1.
    InsertTailList(&m.Head.InLoadOrderLinks, &m.Kernel.InLoadOrderLinks);
    // ntdll is mapped in system space too and listed with the kernel's modules.
    MakeNtdllHeaders(m.NtdllImage);
    m.Ntdll = KLDR_DATA_TABLE_ENTRY{};
    m.Ntdll.DllBase = m.NtdllImage;
    m.Ntdll.SizeOfImage = sizeof(m.NtdllImage);
    // Matches the AddressOfEntryPoint of 0x1010 written into the headers.
    m.Ntdll.EntryPoint = m.NtdllImage + 0x1010;
    SetName(m.Ntdll.FullDllName, m.NtdllFull);
    SetName(m.Ntdll.BaseDllName, m.NtdllBase);
    m.Ntdll.LoadCount = 1;
    InsertTailList(&m.Head.InLoadOrderLinks, &m.Ntdll.InLoadOrderLinks);
}

// Appends under the exclusive lock. The list links into the caller's entry, which must stay alive
// until RemoveLoadedModule.
void InsertLoadedModule(PKLDR_DATA_TABLE_ENTRY entry) {
    ExAcquireResourceExclusiveLite(&PsLoadedModuleResource, TRUE);
    InsertTailList(&Modules().Head.InLoadOrderLinks, &entry->InLoadOrderLinks);
    ExReleaseResourceLite(&PsLoadedModuleResource);
}

void RemoveLoadedModule(PKLDR_DATA_TABLE_ENTRY entry) {
    ExAcquireResourceExclusiveLite(&PsLoadedModuleResource, TRUE);
    // Entries never inserted (null Flink) or already removed (linked to themselves) are skipped.
    // Relinking the entry to itself afterwards makes a repeated removal harmless.
    if (entry->InLoadOrderLinks.Flink && entry->InLoadOrderLinks.Flink != &entry->InLoadOrderLinks) {
        RemoveEntryList(&entry->InLoadOrderLinks);
    }
    InitializeListHead(&entry->InLoadOrderLinks);
    ExReleaseResourceLite(&PsLoadedModuleResource);
}

// Counts the entries and the size needed, then fills the records, all under one shared hold so the
// count can't change between the two walks. With only the boot entries, count is 2.
NTSTATUS QueryModuleInformation(PVOID SystemInformation, ULONG SystemInformationLength, PULONG ReturnLength) {
    ModuleList& m = Modules();
    ExAcquireResourceSharedLite(&PsLoadedModuleResource, TRUE);
    ULONG count = 0;
    for (PLIST_ENTRY e = m.Head.InLoadOrderLinks.Flink; e != &m.Head.InLoadOrderLinks; e = e->Flink) count++;
    ULONG needed = (ULONG)(offsetof(RTL_PROCESS_MODULES, Modules) + count * sizeof(RTL_PROCESS_MODULE_INFORMATION));
    // The needed size is returned even on failure, so a caller can retry with a buffer of that
    // size.
    if (ReturnLength) *ReturnLength = needed;
    if (SystemInformationLength < needed || !SystemInformation) {
        ExReleaseResourceLite(&PsLoadedModuleResource);
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    auto* modules = static_cast<PRTL_PROCESS_MODULES>(SystemInformation);
    modules->NumberOfModules = count;
    USHORT index = 0;
    for (PLIST_ENTRY e = m.Head.InLoadOrderLinks.Flink; e != &m.Head.InLoadOrderLinks; e = e->Flink, index++) {
        auto* entry = CONTAINING_RECORD(e, KLDR_DATA_TABLE_ENTRY, InLoadOrderLinks);
        RTL_PROCESS_MODULE_INFORMATION& info = modules->Modules[index];
        std::memset(&info, 0, sizeof(info));
        info.ImageBase = entry->DllBase;
        info.ImageSize = entry->SizeOfImage;
        info.Flags = entry->Flags;
        info.LoadOrderIndex = info.InitOrderIndex = index;
        info.LoadCount = entry->LoadCount;
        // The path in the 8-bit form the record holds, cut to its 255 characters.
        size_t chars = std::min<size_t>(entry->FullDllName.Length / sizeof(WCHAR), sizeof(info.FullPathName) - 1);
        size_t fileName = 0;
        for (size_t i = 0; i < chars; i++) {
            WCHAR c = entry->FullDllName.Buffer[i];
            // Characters outside the 8-bit range become '?'. The memset above leaves the byte
            // after the last character zero.
            info.FullPathName[i] = (UCHAR)(c < 0x100 ? c : '?');
            // fileName ends one past the last backslash. For "\SystemRoot\system32\ntoskrnl.exe"
            // that backslash is character 20, so OffsetToFileName is 21, where "ntoskrnl.exe"
            // starts. A path with no backslash gives 0.
            if (c == u'\\') fileName = i + 1;
        }
        info.OffsetToFileName = (USHORT)fileName;
    }
    ExReleaseResourceLite(&PsLoadedModuleResource);
    return STATUS_SUCCESS;
}

} // namespace ntos
