// Link names in the global DOS device directory, link targets and device lookups of the mount manager.
#include "MountPointNames.h"

#include "Io.h"

namespace ntos::mountmgr {
namespace {

// These three prefixes spell the same global directory, and they are matched without regard to
// case.
const std::u16string_view kDosPrefixes[] = {u"\\DosDevices\\", u"\\??\\", u"\\GLOBAL??\\"};

// The part after the DOS prefix, or npos when the name has none.
size_t DosRest(std::u16string_view link) {
    for (std::u16string_view prefix : kDosPrefixes) {
        if (link.size() > prefix.size() && Upcase(link.substr(0, prefix.size())) == Upcase(prefix))
            return prefix.size();
    }
    return std::u16string_view::npos;
}

// The target of a link; the open's status (STATUS_OBJECT_TYPE_MISMATCH for an object that is not a link).
NTSTATUS ReadLinkTarget(const std::u16string& path, std::u16string* target) {
    UNICODE_STRING name = Counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle;
    NTSTATUS status = ZwOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, &attributes);
    if (!NT_SUCCESS(status)) return status;
    // The query starts with room for 256 characters. On STATUS_BUFFER_TOO_SMALL it resizes to the
    // byte count the system reports and retries once. Counts above 0x7FFF characters are refused,
    // because the buffer's byte size must fit the USHORT MaximumLength.
    std::u16string buffer(256, u'\0');
    ULONG needed = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        UNICODE_STRING text{0, (USHORT)(buffer.size() * 2), buffer.data()};
        status = ZwQuerySymbolicLinkObject(handle, &text, &needed);
        if (NT_SUCCESS(status)) {
            // text.Length is in bytes, so halving it gives the target's character count.
            target->assign(buffer.data(), text.Length / 2);
            break;
        }
        if (status != STATUS_BUFFER_TOO_SMALL || needed / 2 > 0x7FFF) break;
        buffer.assign(needed / 2, u'\0');
    }
    // Once the open has succeeded, the handle is closed on every path, whether the query succeeded
    // or failed.
    ZwClose(handle);
    return status;
}

} // namespace

std::u16string ReportedLinkName(std::u16string_view link) {
    size_t rest = DosRest(link);
    if (rest == std::u16string_view::npos) return std::u16string(link);
    return u"\\DosDevices\\" + std::u16string(link.substr(rest));
}

std::u16string GlobalLinkPath(std::u16string_view link) {
    size_t rest = DosRest(link);
    if (rest == std::u16string_view::npos) return std::u16string(link);
    return u"\\GLOBAL??\\" + std::u16string(link.substr(rest));
}

bool IsDosLinkName(std::u16string_view link) { return DosRest(link) != std::u16string_view::npos; }

bool SameLink(std::u16string_view a, std::u16string_view b) {
    return Upcase(GlobalLinkPath(a)) == Upcase(GlobalLinkPath(b));
}

bool SameName(std::u16string_view a, std::u16string_view b) { return Upcase(a) == Upcase(b); }

// When the lookup fails for a reason other than "not found" or "not a link", the result is still
// Nobody but *status holds the failure. A caller must check *status before treating the name as
// free, as TakeLink does.
LinkHolder LinkHeldBy(std::u16string_view link, std::u16string_view deviceName, NTSTATUS* status) {
    if (status) *status = STATUS_SUCCESS;
    std::u16string target;
    NTSTATUS read = ReadLinkTarget(GlobalLinkPath(link), &target);
    if (NT_SUCCESS(read)) return SameName(target, deviceName) ? LinkHolder::Device : LinkHolder::Other;
    if (read == STATUS_OBJECT_NAME_NOT_FOUND) return LinkHolder::Nobody;
    if (read == STATUS_OBJECT_TYPE_MISMATCH) return LinkHolder::Other;
    if (status) *status = read;
    return LinkHolder::Nobody;
}

bool DeviceExists(std::u16string_view deviceName) {
    LookupResult found;
    if (!NT_SUCCESS(LookupPath(deviceName, false, found))) return false;
    // A path that resolves only in part (Remaining not empty), or to an object that is not a
    // device, gives FALSE. The reference taken by the lookup is released in both cases.
    bool device = HeaderOf(found.Object)->Type == DeviceType() && found.Remaining.empty();
    Dereference(found.Object);
    return device;
}

} // namespace ntos::mountmgr
