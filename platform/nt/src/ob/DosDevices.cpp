// The DOS device directory "\??": the caller's per-logon directory "\Sessions\0\DosDevices\<logon id>"
// first, then the global "\GLOBAL??". The links of a logon's directory go when the logon ends.
#include "Security.h"

#include <cstdio>
#include <new>

namespace ntos {

// The logon's DOS device directory, made when first needed (a logon's device map exists while it lives).
void EnsureLogonDosDevices(const std::u16string& directory) {
    LookupResult found;
    if (NT_SUCCESS(LookupPath(directory, true, found))) {
        Dereference(found.Object);
        return;
    }
    PVOID body = CreateObject(*ObDirectoryObjectType, sizeof(DirectoryBody));
    new (body) DirectoryBody;
    InsertNamedObject(directory, body, true); // a collision means another thread made it first
    Dereference(body);
}

std::u16string LogonDosDevicesDirectory(LUID logon) {
    char text[64];
    std::snprintf(text, sizeof(text), "\\Sessions\\0\\DosDevices\\%08x-%08x", (unsigned)logon.HighPart,
                  (unsigned)logon.LowPart);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::u16string ResolveDosDevicesPath(std::u16string_view rest) {
    std::u16string global = u"\\GLOBAL??" + std::u16string(rest);
    PVOID token = EffectiveToken(CurrentThread());
    if (!token) return global;
    LUID logon = TokenOf(token)->AuthenticationId;
    Dereference(token);
    LUID system = SYSTEM_LUID;
    if (logon.LowPart == system.LowPart && logon.HighPart == system.HighPart)
        return global; // SYSTEM uses the global map
    std::u16string directory = LogonDosDevicesDirectory(logon);
    EnsureLogonDosDevices(directory);
    // Only a name that exists in the logon directory is taken from there.
    size_t start = 0;
    while (start < rest.size() && rest[start] == u'\\') start++;
    if (start >= rest.size()) return global;
    size_t end = rest.find(u'\\', start);
    std::u16string first(
        rest.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    LookupResult found;
    if (!NT_SUCCESS(LookupPath(directory + u"\\" + first, true, found))) return global;
    Dereference(found.Object);
    return directory + std::u16string(rest);
}

void DropLogonDosDevices(LUID logon) {
    LookupResult found;
    if (!NT_SUCCESS(LookupPath(LogonDosDevicesDirectory(logon), true, found))) return;
    if (HeaderOf(found.Object)->Type != *ObDirectoryObjectType || !found.Remaining.empty()) {
        Dereference(found.Object);
        return;
    }
    std::vector<PVOID> links;
    {
        auto* directory = static_cast<DirectoryBody*>(found.Object);
        std::lock_guard<std::mutex> guard(directory->Lock);
        for (auto& [name, object] : directory->Entries) {
            if (HeaderOf(object)->Type != *ObSymbolicLinkObjectType) continue;
            Reference(object);
            links.push_back(object);
        }
    }
    for (PVOID link : links) {
        HeaderOf(link)->Permanent = false;
        RemoveName(link);
        Dereference(link);
    }
    Dereference(found.Object);
}

} // namespace ntos
