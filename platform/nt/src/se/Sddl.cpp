// SDDL: security descriptor strings turned into self-relative descriptors, and descriptors written out so.
#include "Security.h"

#include <cstdio>
#include <cstring>

namespace ntos {
namespace {

struct Named {
    const char16_t* Name;
    ULONG Value;
};

// ParseTokens tries these in order and takes the first that is a prefix of what is left; every
// entry here is two letters, so none hides another.
const Named kRights[] = {
    {u"GA", GENERIC_ALL},
    {u"GR", GENERIC_READ},
    {u"GW", GENERIC_WRITE},
    {u"GX", GENERIC_EXECUTE},
    {u"RC", READ_CONTROL},
    {u"SD", DELETE},
    {u"WD", WRITE_DAC},
    {u"WO", WRITE_OWNER},
    {u"FA", FILE_ALL_ACCESS},
    {u"FR", FILE_GENERIC_READ},
    {u"FW", FILE_GENERIC_WRITE},
    {u"FX", FILE_GENERIC_EXECUTE},
    {u"KA", 0xF003F},
    {u"KR", 0x20019},
    {u"KW", 0x20006},
    {u"KX", 0x20019},
};

const Named kAceFlags[] = {
    {u"OI", OBJECT_INHERIT_ACE}, {u"CI", CONTAINER_INHERIT_ACE}, {u"NP", NO_PROPAGATE_INHERIT_ACE},
    {u"IO", INHERIT_ONLY_ACE},   {u"ID", INHERITED_ACE},
};

const Named kDaclFlags[] = {
    {u"P", SE_DACL_PROTECTED},
    {u"AI", SE_DACL_AUTO_INHERITED},
    {u"AR", SE_DACL_AUTO_INHERIT_REQ},
};

// Reads a run of two-letter (or one-letter) tokens from a table; false on an unknown token.
bool ParseTokens(std::u16string_view text, const Named* table, size_t count, ULONG* value) {
    *value = 0;
    // Each step ORs in the value of the first matching entry and skips its text; "OICI" gives
    // OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, an empty text gives 0 and succeeds, and "OX"
    // fails at "X".
    size_t i = 0;
    while (i < text.size()) {
        bool matched = false;
        for (size_t t = 0; t < count; t++) {
            std::u16string_view name(table[t].Name);
            if (text.substr(i, name.size()) == name) {
                *value |= table[t].Value;
                i += name.size();
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    return true;
}

bool ParseRights(std::u16string_view text, ULONG* mask) {
    // A number needs at least one digit after "0x"; any other text goes to the abbreviations.
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        uint64_t value = 0;
        for (size_t i = 2; i < text.size(); i++) {
            char16_t c = text[i];
            int digit = (c >= u'0' && c <= u'9')   ? c - u'0'
                        : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                        : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                                   : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
            // Checked after every digit, so a value past 32 bits fails at once; "0x1A" builds
            // 1*16+10 = 26.
            if (value > 0xFFFFFFFFULL) return false;
        }
        *mask = (ULONG)value;
        return true;
    }
    return ParseTokens(text, kRights, ARRAYSIZE(kRights), mask);
}

struct Ace {
    UCHAR Type;
    UCHAR Flags;
    ULONG Mask;
    SidBytes Sid;
};

// "(type;flags;rights;object guid;inherit guid;sid)", the two GUID fields empty.
bool ParseAce(std::u16string_view text, Ace* ace) {
    // Anything but exactly six fields fails: a seventh ';' stops at count 6, and an empty text
    // yields a single empty field.
    std::u16string_view fields[6];
    size_t count = 0, start = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || text[i] == u';') {
            if (count == 6) return false;
            fields[count++] = text.substr(start, i - start);
            start = i + 1;
        }
    }
    if (count != 6 || !fields[3].empty() || !fields[4].empty()) return false;
    if (fields[0] == u"A")
        ace->Type = ACCESS_ALLOWED_ACE_TYPE;
    else if (fields[0] == u"D")
        ace->Type = ACCESS_DENIED_ACE_TYPE;
    else
        return false;
    ULONG flags;
    if (!ParseTokens(fields[1], kAceFlags, ARRAYSIZE(kAceFlags), &flags)) return false;
    // Every flag in kAceFlags fits in the header's byte.
    ace->Flags = (UCHAR)flags;
    // A zero mask such as "0x0" is refused, as is text that does not parse.
    if (!ParseRights(fields[2], &ace->Mask) || ace->Mask == 0) return false;
    return ParseSid(fields[5], &ace->Sid);
}

} // namespace

NTSTATUS SddlToDescriptor(std::u16string_view sddl, DescriptorBytes* descriptor) {
    SidBytes owner, group;
    std::vector<Ace> aces;
    bool daclPresent = false, nullDacl = false, haveOwner = false, haveGroup = false;
    ULONG daclFlags = 0;
    size_t i = 0;
    while (i < sddl.size()) {
        // Each part must open with a letter and ':'; a lone trailing letter also fails here.
        if (i + 1 >= sddl.size() || sddl[i + 1] != u':') return STATUS_INVALID_PARAMETER;
        char16_t part = sddl[i];
        i += 2;
        size_t end = i;
        // A part runs to the next "X:" that starts a part (outside parentheses).
        int depth = 0;
        // Example: "O:BAG:SYD:(A;;GA;;;SY)" splits at "G:" and "D:" into the bodies "BA", "SY" and
        // "(A;;GA;;;SY)"; letters inside an ACE are passed over through the depth count, and end >
        // i keeps a body from being cut before its first character.
        while (end < sddl.size()) {
            if (sddl[end] == u'(')
                depth++;
            else if (sddl[end] == u')')
                depth--;
            else if (depth == 0 && end + 1 < sddl.size() && sddl[end + 1] == u':' &&
                     (sddl[end] == u'O' || sddl[end] == u'G' || sddl[end] == u'D' || sddl[end] == u'S') && end > i)
                break;
            end++;
        }
        std::u16string_view body = sddl.substr(i, end - i);
        i = end;
        switch (part) {
        case u'O':
            // A second owner or group is refused, as is a second D part below.
            if (haveOwner || !ParseSid(body, &owner)) return STATUS_INVALID_PARAMETER;
            haveOwner = true;
            break;
        case u'G':
            if (haveGroup || !ParseSid(body, &group)) return STATUS_INVALID_PARAMETER;
            haveGroup = true;
            break;
        case u'D': {
            if (daclPresent) return STATUS_INVALID_PARAMETER;
            daclPresent = true;
            // Flags are the text before the first '('; with no '(' the whole body is flags and the
            // ACE loop does not run, so "D:" alone gives a present, empty DACL.
            size_t open = body.find(u'(');
            std::u16string_view flags = body.substr(0, open);
            if (flags == u"NO_ACCESS_CONTROL") {
                nullDacl = true;
            } else if (!ParseTokens(flags, kDaclFlags, ARRAYSIZE(kDaclFlags), &daclFlags)) {
                return STATUS_INVALID_PARAMETER;
            }
            size_t at = open;
            while (at != std::u16string_view::npos && at < body.size()) {
                // Text between or after ACEs fails, since each step must begin at '('; an ACE ends
                // at its first ')', so it cannot contain one.
                if (body[at] != u'(') return STATUS_INVALID_PARAMETER;
                size_t close = body.find(u')', at);
                // NO_ACCESS_CONTROL followed by any ACE is refused.
                if (close == std::u16string_view::npos || nullDacl) return STATUS_INVALID_PARAMETER;
                Ace ace;
                if (!ParseAce(body.substr(at + 1, close - at - 1), &ace)) return STATUS_INVALID_PARAMETER;
                aces.push_back(std::move(ace));
                at = close + 1;
            }
            break;
        }
        default: return STATUS_INVALID_PARAMETER; // system ACLs are not supported
        }
    }
    // Declared outside the branch so the ACL bytes still exist when MakeSelfRelative copies them
    // through parts.Dacl.
    std::vector<uint8_t> acl;
    DescriptorParts parts;
    if (daclPresent) {
        // The P, AI and AR flags are descriptor control bits and go straight into Control; with no
        // D part SE_DACL_PRESENT stays clear and the descriptor has no DACL.
        parts.Control |= SE_DACL_PRESENT | (USHORT)daclFlags;
        if (!nullDacl) {
            ULONG size = sizeof(ACL);
            for (const auto& ace : aces) size += FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) + (ULONG)ace.Sid.size();
            acl.resize(size);
            auto* list = reinterpret_cast<PACL>(acl.data());
            RtlCreateAcl(list, size, ACL_REVISION);
            for (auto& ace : aces) {
                NTSTATUS status =
                    ace.Type == ACCESS_ALLOWED_ACE_TYPE
                        ? RtlAddAccessAllowedAceEx(list, ACL_REVISION, ace.Flags, ace.Mask, ace.Sid.data())
                        : RtlAddAccessDeniedAceEx(list, ACL_REVISION, ace.Flags, ace.Mask, ace.Sid.data());
                // A failing add returns before *descriptor is written.
                if (!NT_SUCCESS(status)) return STATUS_INVALID_PARAMETER;
            }
            parts.Dacl = list;
        }
    }
    if (haveOwner) parts.Owner = owner.data();
    if (haveGroup) parts.Group = group.data();
    *descriptor = MakeSelfRelative(parts);
    return STATUS_SUCCESS;
}

std::u16string DescriptorToSddl(const DescriptorBytes& descriptor) {
    DescriptorParts parts;
    // An empty input or a descriptor of another revision gives an empty string.
    if (descriptor.empty() || !GetDescriptorParts((PVOID)descriptor.data(), &parts)) return {};
    std::u16string out;
    if (parts.Owner) out += u"O:" + SddlSidText(SidOf(parts.Owner));
    if (parts.Group) out += u"G:" + SddlSidText(SidOf(parts.Group));
    // Without SE_DACL_PRESENT only owner and group are written.
    if (!(parts.Control & SE_DACL_PRESENT)) return out;
    out += u"D:";
    // Written in table order, P before AI before AR; other control bits are not written.
    for (const Named& flag : kDaclFlags) {
        if (parts.Control & flag.Value) out += flag.Name;
    }
    if (!parts.Dacl) return out + u"NO_ACCESS_CONTROL";
    for (ULONG i = 0; i < parts.Dacl->AceCount; i++) {
        PVOID entry;
        if (!NT_SUCCESS(RtlGetAce(parts.Dacl, i, &entry))) break;
        auto* ace = static_cast<PACCESS_ALLOWED_ACE>(entry);
        out += ace->Header.AceType == ACCESS_DENIED_ACE_TYPE ? u"(D;" : u"(A;";
        for (const Named& flag : kAceFlags) {
            if (ace->Header.AceFlags & flag.Value) out += flag.Name;
        }
        out += u';';
        // Only a mask equal to FILE_ALL_ACCESS gets an abbreviation; anything else prints as
        // lower-case hex, e.g. GENERIC_READ as "0x80000000", a form ParseRights reads back.
        if (ace->Mask == FILE_ALL_ACCESS) {
            out += u"FA";
        } else {
            // "0x", at most 8 digits and the terminator fit in 16 bytes.
            char hex[16];
            std::snprintf(hex, sizeof(hex), "0x%x", (unsigned)ace->Mask);
            for (const char* c = hex; *c; c++) out += (char16_t)*c;
        }
        // Both GUID fields are written empty, as ParseAce requires.
        out += u";;;" + SddlSidText(SidOf(&ace->SidStart)) + u")";
    }
    return out;
}

} // namespace ntos
