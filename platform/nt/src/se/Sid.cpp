// SIDs: the run-time library's SID routines and the kernel's SID helpers.
#include "Security.h"

#include <cstring>

namespace ntos {

// Lays out the binary form: byte 0 is the revision, byte 1 the sub-authority count, bytes 2 to 7
// the authority (only byte 7 is set, so the authority is below 256), then each sub-authority as 4
// bytes in host order. For example, MakeSid(3, {1}) gives 12 bytes whose text form is "S-1-3-1".
SidBytes MakeSid(uint8_t authority, std::initializer_list<ULONG> subAuthorities) {
    SidBytes sid(8 + 4 * subAuthorities.size());
    sid[0] = SID_REVISION;
    sid[1] = (uint8_t)subAuthorities.size();
    sid[7] = authority;
    size_t i = 8;
    for (ULONG sub : subAuthorities) {
        std::memcpy(&sid[i], &sub, 4);
        i += 4;
    }
    return sid;
}

SidBytes SidOf(PSID sid) {
    auto* bytes = static_cast<const uint8_t*>(sid);
    return SidBytes(bytes, bytes + RtlLengthSid(sid));
}

std::string SidText(const SidBytes& sid) {
    // Anything shorter than the 8-byte header has no text form and gives an empty string.
    if (sid.size() < 8) return {};
    uint64_t authority = 0;
    // Reads the six authority bytes big-endian, so bytes 00 00 00 00 00 05 read as 5.
    for (int i = 2; i < 8; i++) authority = (authority << 8) | sid[i];
    std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
    // Stops at the count in byte 1 or at the end of the bytes, whichever comes first, so a short
    // vector never reads past its end.
    for (size_t i = 0; i < sid[1] && 8 + 4 * i + 4 <= sid.size(); i++) {
        ULONG sub;
        std::memcpy(&sub, &sid[8 + 4 * i], 4);
        text += "-" + std::to_string(sub);
    }
    return text;
}

SidBytes SystemSid() { return MakeSid(5, {SECURITY_LOCAL_SYSTEM_RID}); }
SidBytes AdministratorsSid() { return MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}); }
SidBytes UsersSid() { return MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}); }
SidBytes EveryoneSid() { return MakeSid(1, {SECURITY_WORLD_RID}); }

namespace {

struct Abbreviation {
    const char16_t* Name;
    SidBytes (*Make)();
};

const Abbreviation kAbbreviations[] = {
    {u"SY", SystemSid},
    {u"BA", AdministratorsSid},
    {u"BU", UsersSid},
    {u"WD", EveryoneSid},
    {u"AU", [] { return MakeSid(5, {SECURITY_AUTHENTICATED_USER_RID}); }},
    {u"IU", [] { return MakeSid(5, {SECURITY_INTERACTIVE_RID}); }},
    {u"LS", [] { return MakeSid(5, {SECURITY_LOCAL_SERVICE_RID}); }},
    {u"NS", [] { return MakeSid(5, {SECURITY_NETWORK_SERVICE_RID}); }},
    {u"CO", CreatorOwnerSid},
    {u"CG", CreatorGroupSid},
};

} // namespace

SidBytes CreatorOwnerSid() { return MakeSid(3, {0}); }
SidBytes CreatorGroupSid() { return MakeSid(3, {1}); }

std::u16string SddlSidText(const SidBytes& sid) {
    // Builds each abbreviation's SID and compares its bytes. The first match in table order names
    // the SID.
    for (const auto& k : kAbbreviations) {
        if (k.Make() == sid) return k.Name;
    }
    std::string text = SidText(sid);
    // SidText gives only ASCII digits, 'S' and '-', so widening each char to char16_t keeps the
    // text as it is.
    return std::u16string(text.begin(), text.end());
}

bool ParseSid(std::u16string_view text, SidBytes* sid) {
    // Abbreviations match exactly and are case-sensitive, unlike the "S-"/"s-" prefix below.
    for (const auto& k : kAbbreviations) {
        if (text == k.Name) {
            *sid = k.Make();
            return true;
        }
    }
    if (text.size() < 4 || (text[0] != u'S' && text[0] != u's') || text[1] != u'-') return false;
    std::vector<uint64_t> numbers;
    size_t i = 2;
    // Uses <= so that text ending in '-' comes back with i equal to the size, finds no digits and
    // fails at the j == i check.
    while (i <= text.size()) {
        size_t j = i;
        uint64_t value = 0;
        while (j < text.size() && text[j] >= u'0' && text[j] <= u'9') {
            value = value * 10 + (text[j] - u'0');
            // Caps every field at 48 bits, the width of the six-byte authority. Sub-authorities
            // are checked against 32 bits further down.
            if (value > 0xFFFFFFFFFFFFULL) return false;
            j++;
        }
        if (j == i) return false;
        numbers.push_back(value);
        if (j == text.size()) break;
        if (text[j] != u'-') return false;
        i = j + 1;
    }
    // Revision, authority, then 1 to 15 sub-authorities of 32 bits.
    if (numbers.size() < 3 || numbers.size() > 2 + SID_MAX_SUB_AUTHORITIES || numbers[0] != SID_REVISION) return false;
    // For example, "S-1-3-7" gives numbers {1, 3, 7}, a 12-byte SID with count 1, authority bytes
    // 00 00 00 00 00 03 and sub-authority 7. Out is built apart from *sid, so any failure leaves
    // *sid unchanged.
    SidBytes out(8 + 4 * (numbers.size() - 2));
    out[0] = SID_REVISION;
    out[1] = (uint8_t)(numbers.size() - 2);
    for (int b = 0; b < 6; b++) out[2 + b] = (uint8_t)(numbers[1] >> (8 * (5 - b)));
    for (size_t n = 2; n < numbers.size(); n++) {
        if (numbers[n] > 0xFFFFFFFFULL) return false;
        ULONG sub = (ULONG)numbers[n];
        std::memcpy(&out[8 + 4 * (n - 2)], &sub, 4);
    }
    *sid = std::move(out);
    return true;
}

} // namespace ntos

extern "C" BOOLEAN RtlValidSid(PSID Sid) {
    auto* sid = static_cast<PISID>(Sid);
    // Checks only the header. The length of the buffer behind the SID is not checked.
    return sid && sid->Revision == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

extern "C" ULONG RtlLengthRequiredSid(ULONG SubAuthorityCount) { return 8 + 4 * SubAuthorityCount; }

// Trusts the count byte: a count of 2 gives 16 bytes, whatever the buffer holds.
extern "C" ULONG RtlLengthSid(PSID Sid) { return RtlLengthRequiredSid(static_cast<PISID>(Sid)->SubAuthorityCount); }

extern "C" NTSTATUS RtlCopySid(ULONG DestinationSidLength, PSID DestinationSid, PSID SourceSid) {
    ULONG length = RtlLengthSid(SourceSid);
    if (DestinationSidLength < length) return STATUS_BUFFER_TOO_SMALL;
    // memmove allows the source and destination to overlap.
    std::memmove(DestinationSid, SourceSid, length);
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN RtlEqualSid(PSID Sid1, PSID Sid2) {
    ULONG length = RtlLengthSid(Sid1);
    // Equal lengths come first, so memcmp never reads past the shorter SID. The revision and
    // authority bytes are compared along with the sub-authorities.
    return length == RtlLengthSid(Sid2) && std::memcmp(Sid1, Sid2, length) == 0;
}

// Fills only the header. The caller writes each sub-authority through RtlSubAuthoritySid
// afterwards.
extern "C" NTSTATUS RtlInitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY IdentifierAuthority, UCHAR SubAuthorityCount) {
    if (SubAuthorityCount > SID_MAX_SUB_AUTHORITIES) return STATUS_INVALID_PARAMETER;
    auto* sid = static_cast<PISID>(Sid);
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = SubAuthorityCount;
    sid->IdentifierAuthority = *IdentifierAuthority;
    return STATUS_SUCCESS;
}

extern "C" PULONG RtlSubAuthoritySid(PSID Sid, ULONG SubAuthority) {
    // No bounds check: the caller keeps SubAuthority below the SID's count.
    return &static_cast<PISID>(Sid)->SubAuthority[SubAuthority];
}

extern "C" PUCHAR RtlSubAuthorityCountSid(PSID Sid) { return &static_cast<PISID>(Sid)->SubAuthorityCount; }

extern "C" PSID_IDENTIFIER_AUTHORITY RtlIdentifierAuthoritySid(PSID Sid) {
    return &static_cast<PISID>(Sid)->IdentifierAuthority;
}
