// Drive-letter link names.
#include "LetterLinks.h"

#include "ObjectNames.h"
#include "ThreadLogon.h"

#include <ntstrsafe.h>

namespace {

// 258 bytes hold 129 WCHARs. A formatted name longer than that makes RtlUnicodeStringPrintf fail,
// and no link is returned.
constexpr USHORT kLogonLinkRoom = 258;

// The logon of the current process's primary token.
NTSTATUS PrimaryLogonId(PLUID LogonId) {
    // The token is dereferenced whether or not the query succeeds, so the reference does not
    // outlive this call.
    PEPROCESS process = PsGetCurrentProcess();
    if (!process) return STATUS_INVALID_PARAMETER;
    PACCESS_TOKEN token = PsReferencePrimaryToken(process);
    if (!token) return STATUS_NO_TOKEN;
    NTSTATUS status = SeQueryAuthenticationIdToken(token, LogonId);
    PsDereferencePrimaryToken(token);
    return status;
}

} // namespace

NTSTATUS BuildGlobalLetterLink(WCHAR Letter, OwnedUnicodeString** Link) {
    if (!Link) return STATUS_INVALID_PARAMETER;
    OwnedUnicodeString* link;
    NTSTATUS status = AllocateOwnedString(30, &link);
    if (!NT_SUCCESS(status)) return status;
    static const WCHAR prefix[] = u"\\DosDevices\\";
    // Only the 12 prefix characters are copied, without their terminator. For letter 'c' the
    // buffer reads "\DosDevices\C:", 14 WCHARs, which gives Length 28 with the NUL after it.
    for (USHORT i = 0; i < 12; i++) link->String.Buffer[i] = prefix[i];
    link->String.Buffer[12] = RtlUpcaseUnicodeChar(Letter);
    link->String.Buffer[13] = u':';
    link->String.Buffer[14] = UNICODE_NULL;
    link->String.Length = 28;
    *Link = link;
    return STATUS_SUCCESS;
}

NTSTATUS BuildLogonLetterLink(ULONG SessionId, WCHAR Letter, OwnedUnicodeString** Link) {
    if (!Link) return STATUS_INVALID_PARAMETER;
    LUID logon{};
    // An impersonation below SecurityImpersonation does not count: the primary token decides then.
    NTSTATUS status = QueryThreadLogonIdAtLevel(PsGetCurrentThread(), SecurityImpersonation, &logon);
    // Any failure of the thread query, not impersonating included, falls back to the process's
    // primary token.
    if (!NT_SUCCESS(status)) status = PrimaryLogonId(&logon);
    if (!NT_SUCCESS(status)) return status;
    OwnedUnicodeString* link;
    status = AllocateOwnedString(kLogonLinkRoom, &link);
    if (!NT_SUCCESS(status)) return status;
    // For example, session 1, HighPart 0, LowPart 0x12345 and letter 'd' give
    // "\Sessions\1\DosDevices\00000000-00012345\d:".
    status = RtlUnicodeStringPrintf(&link->String, u"\\Sessions\\%u\\DosDevices\\%08X-%08X\\%C:", SessionId,
                                    (ULONG)logon.HighPart, logon.LowPart, Letter);
    if (!NT_SUCCESS(status)) {
        FreeOwnedString(&link);
        return status;
    }
    *Link = link;
    return STATUS_SUCCESS;
}

NTSTATUS QueryLogonLetterLinkTarget(ULONG SessionId, WCHAR Letter, OwnedUnicodeString** Target) {
    if (!Target) return STATUS_INVALID_PARAMETER;
    OwnedUnicodeString* name;
    NTSTATUS status = BuildLogonLetterLink(SessionId, Letter, &name);
    if (!NT_SUCCESS(status)) return status;
    // The built name is freed whatever the query returns. Target is filled only by
    // QuerySymbolicLink.
    status = QuerySymbolicLink(&name->String, Target);
    FreeOwnedString(&name);
    return status;
}
