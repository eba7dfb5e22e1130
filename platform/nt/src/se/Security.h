// Security internals: SIDs and descriptors as bytes, SDDL, the access check, tokens of threads and processes.
#pragma once

#include "Kernel.h"
#include "Token.h"

#include <string_view>

namespace ntos {

using DescriptorBytes = std::vector<uint8_t>; // a self-relative security descriptor; empty: none

// SIDs.
SidBytes MakeSid(uint8_t authority, std::initializer_list<ULONG> subAuthorities);
SidBytes SidOf(PSID sid);
std::string SidText(const SidBytes& sid);
// "S-1-5-32-544" and the SDDL abbreviations the system knows (SY, BA, BU, WD, AU, IU, LS, NS, CO, CG).
bool ParseSid(std::u16string_view text, SidBytes* sid);
std::u16string SddlSidText(const SidBytes& sid); // the abbreviation where there is one
SidBytes SystemSid();                            // S-1-5-18
SidBytes AdministratorsSid();                    // S-1-5-32-544
SidBytes UsersSid();                             // S-1-5-32-545
SidBytes EveryoneSid();                          // S-1-1-0
SidBytes CreatorOwnerSid();                      // S-1-3-0, replaced by the creator's owner in what a folder passes on
SidBytes CreatorGroupSid();                      // S-1-3-1, replaced by the creator's primary group

// The parts of a descriptor in either form, pointing into it; NULL Dacl with DaclPresent is a NULL DACL.
struct DescriptorParts {
    USHORT Control = 0;
    PSID Owner = nullptr;
    PSID Group = nullptr;
    PACL Sacl = nullptr;
    PACL Dacl = nullptr;
};
bool GetDescriptorParts(PSECURITY_DESCRIPTOR descriptor, DescriptorParts* parts);
// Lays the parts out as a self-relative descriptor: header, SACL, DACL, owner, group.
DescriptorBytes MakeSelfRelative(const DescriptorParts& parts);
ULONG AclLength(PACL acl); // AclSize, 0 for NULL

// SDDL: owner "O:", group "G:", DACL "D:" with the flags P, AI, AR and ACEs "(type;flags;rights;;;sid)" of
// the types A and D; rights as GA/GR/GW/GX, file, key and standard abbreviations or a 0x number.
NTSTATUS SddlToDescriptor(std::u16string_view sddl, DescriptorBytes* descriptor);
// The reverse: owner, group and DACL of a valid descriptor in the same notation (rights other than FA as
// 0x numbers); empty for no descriptor.
std::u16string DescriptorToSddl(const DescriptorBytes& descriptor);

// The descriptor a new object gets from its parent's, as Windows builds it without an explicit one: the
// parent's ACEs that pass to an object (OI) or a container (CI), marked inherited, CREATOR OWNER and
// CREATOR GROUP replaced by the creator's owner and group and generic rights mapped in the ACEs that take
// effect (an ACE that also passes further on stays, inherit-only, as it was); NP stops the passing, IO
// ACEs of the parent only pass. With nothing to inherit the DACL gives SYSTEM and the owner full access,
// as a token's default DACL does.
DescriptorBytes InheritedDescriptor(const DescriptorBytes& parent, bool container, const SidBytes& owner,
                                    const SidBytes& group, const GENERIC_MAPPING& mapping);

// The access check: maps generic rights, walks the DACL (a missing or NULL DACL grants everything, an empty
// one nothing), gives the owner READ_CONTROL and WRITE_DAC; MAXIMUM_ALLOWED grants what the DACL allows.
NTSTATUS AccessCheck(const DescriptorBytes& descriptor, const TokenBody& token, ACCESS_MASK desired,
                     const GENERIC_MAPPING& mapping, ACCESS_MASK* granted);
bool TokenHasSid(const TokenBody& token, PSID sid);
// Whether the token body holds the privilege enabled (ACCESS_SYSTEM_SECURITY needs SE_SECURITY_PRIVILEGE).
bool HoldsPrivilege(const TokenBody& token, ULONG privilege);
// The owner of what a token's holder creates: SYSTEM for the system, the Administrators group for an
// administrator, else the user. Its primary group: SYSTEM's own, else the account domain's "None" (513).
SidBytes TokenDefaultOwner(const TokenBody& token);
SidBytes TokenPrimaryGroup(const TokenBody& token);

// Object security descriptors, copied in and out under the machine's security lock.
DescriptorBytes ObjectDescriptor(PVOID object);
void SetObjectDescriptor(PVOID object, DescriptorBytes descriptor);

// Tokens.
POBJECT_TYPE TokenObjectType();
TokenBody* TokenOf(PVOID token);
PVOID CreateToken(TokenBody body); // one reference for the caller
// The token a thread acts with: its impersonation token at SecurityImpersonation or above, else its
// process's primary token. Referenced; NULL when there is none.
PVOID EffectiveToken(PETHREAD thread);
// What the calling thread's token says (its SIDs, its privileges as they stand), copied under the security
// lock; an empty body (no SIDs) when the thread has no token.
TokenBody CallerTokenBody();
// Whether the token holds the privilege (an SE_..._PRIVILEGE value) and has it enabled.
bool PrivilegeEnabled(PVOID token, ULONG privilege);
// The check a caller of the given mode (or a forced check) must pass to open an object with a descriptor.
NTSTATUS CheckObjectAccess(PVOID object, ACCESS_MASK desired, const GENERIC_MAPPING& mapping, ACCESS_MASK* granted);

// A logon's DOS device directory "\Sessions\0\DosDevices\<high>-<low>" (ob/DosDevices.cpp), and the end of
// its links when the logon ends.
std::u16string LogonDosDevicesDirectory(LUID logon);
void DropLogonDosDevices(LUID logon);

// The SID of the machine's user of the name, when the machine has an account of that name (UserSidText
// makes one).
bool ExistingUserSidText(const std::string& name, std::string* sid);

// Boot: the token type and the System process's token.
void InitSecurity(Kernel& k);

} // namespace ntos
