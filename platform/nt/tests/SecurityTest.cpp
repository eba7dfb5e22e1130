// Device security: SDDL descriptors, the open-time access check against tokens, impersonation levels.
#include "EchoControl.h"

#include <sim/Machine.h>
#include <sim/User.h>

#include <wdmsec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const sim::UserIdentity kSystem = sim::SystemUser();
const sim::UserIdentity kAdmin{"alice", true, 1, {0x30001, 0}};
const sim::UserIdentity kUser{"bob", false, 1, {0x30002, 0}};

// Opens path with FILE_OPEN and read/write sharing and closes any handle it gets at once, so only
// the status of the open is returned. ExGetPreviousMode picks the entry point. A thread of a
// user-mode process goes through NtCreateFile, so its token is checked. A kernel thread goes
// through ZwCreateFile, whose previous mode is kernel, so the check runs only when the attributes
// carry OBJ_FORCE_ACCESS_CHECK.
NTSTATUS OpenDevice(const char16_t* path, ACCESS_MASK access, ULONG attributes = OBJ_CASE_INSENSITIVE) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, attributes, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE handle = nullptr;
    NTSTATUS status = ExGetPreviousMode() == UserMode
                          ? NtCreateFile(&handle, access, &oa, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         FILE_OPEN, 0, nullptr, 0)
                          : ZwCreateFile(&handle, access, &oa, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         FILE_OPEN, 0, nullptr, 0);
    if (NT_SUCCESS(status)) {
        // The close goes through the same family of call as the open. A failed close fails the
        // test but does not change the open status that is returned.
        EXPECT_EQ(ExGetPreviousMode() == UserMode ? NtClose(handle) : ZwClose(handle), STATUS_SUCCESS);
    }
    return status;
}

// Each test loads the echo driver into a fresh Machine. devices records every secured device made,
// so TearDown deletes exactly those, and its size also picks the next device's letter.
class DeviceSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so driver is never used while still null.
        ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"Echo"), STATUS_SUCCESS);
        driver = machine.Driver(u"Echo");
    }
    void TearDown() override {
        for (PDEVICE_OBJECT d : devices) IoDeleteDevice(d);
    }
    // A device of the echo driver named \Device\Secured<n> with the descriptor of the SDDL string.
    NTSTATUS MakeDevice(const char16_t* sddl, std::u16string* path) {
        *path = u"\\Device\\Secured" + std::u16string(1, (char16_t)(u'A' + devices.size()));
        // The name points into *path, so the caller's string must live through the create; lengths
        // are in bytes, two per char16_t. The letter comes from devices.size(): the first device
        // is \Device\SecuredA, 16 characters or 32 bytes, then \Device\SecuredB. A refused create
        // does not use up a letter.
        UNICODE_STRING name{(USHORT)(path->size() * 2), (USHORT)(path->size() * 2), path->data()};
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, sddl);
        PDEVICE_OBJECT device = nullptr;
        // IoCreateDeviceSecure builds the device's descriptor from the SDDL text. A malformed
        // string fails here, before any device exists, which MalformedSddlIsRefused relies on.
        NTSTATUS status =
            IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &text, nullptr, &device);
        if (NT_SUCCESS(status)) {
            // The I/O manager refuses opens of a device still marked initializing, so without this
            // every open would fail before the access check the tests are after.
            device->Flags &= ~DO_DEVICE_INITIALIZING;
            // Only created devices are recorded, so TearDown deletes nothing twice and nothing
            // that never existed.
            devices.push_back(device);
        }
        return status;
    }
    NTSTATUS OpenAs(const sim::UserIdentity& who, const std::u16string& path, ACCESS_MASK access) {
        // Runs the open on a thread of a new user-mode process carrying who's identity, so
        // OpenDevice takes the NtCreateFile path and the check uses that token. status starts as
        // STATUS_UNSUCCESSFUL, a value no table row expects, so an open that never ran shows as a
        // mismatch.
        sim::UserProcess process("app.exe", who);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        process.Run([&] { status = OpenDevice(path.c_str(), access); });
        return status;
    }

    sim::Machine machine;
    PDRIVER_OBJECT driver = nullptr;
    std::vector<PDEVICE_OBJECT> devices;
};

// Each descriptor against the three callers, opening for read, for write and for both.
TEST_F(DeviceSecurity, UserModeOpenMatrix) {
    constexpr NTSTATUS Y = STATUS_SUCCESS, N = STATUS_ACCESS_DENIED;
    struct Case {
        const char16_t* Sddl;
        NTSTATUS System[3], Admin[3], User[3]; // read, write, read+write
    };
    // Each row gives the SDDL, then the results for SYSTEM, the administrator and the user. P
    // protects the DACL; SY, BA, BU and WD are SYSTEM, built-in administrators, built-in users and
    // everyone. Example: the GR-for-BU row lets both other callers read, since the administrator
    // is in BU as well, refuses all writes, and refuses SYSTEM because no entry names it. D: is an
    // empty DACL that refuses all; NO_ACCESS_CONTROL is a null DACL that admits all.
    const Case cases[] = {
        {u"D:P(A;;GA;;;SY)", {Y, Y, Y}, {N, N, N}, {N, N, N}},
        {u"D:P(A;;GA;;;BA)", {Y, Y, Y}, {Y, Y, Y}, {N, N, N}},
        {u"D:P(A;;GR;;;BU)", {N, N, N}, {Y, N, N}, {Y, N, N}},
        {u"D:P(A;;GW;;;WD)", {N, Y, N}, {N, Y, N}, {N, Y, N}},
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)", {Y, Y, Y}, {Y, Y, Y}, {Y, N, N}},
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;BU)", {Y, Y, Y}, {Y, Y, Y}, {Y, Y, Y}},
        // The first ACE that names a right decides it: a deny before an allow wins, after it loses. (Write
        // maps to rights that include READ_CONTROL and SYNCHRONIZE, so a read is denied as well.)
        {u"D:(D;;GW;;;BU)(A;;GA;;;WD)", {Y, Y, Y}, {N, N, N}, {N, N, N}},
        {u"D:(D;;0x2;;;BU)(A;;GA;;;WD)", {Y, Y, Y}, {Y, N, N}, {Y, N, N}},
        {u"D:(A;;GA;;;WD)(D;;GW;;;BU)", {Y, Y, Y}, {Y, Y, Y}, {Y, Y, Y}},
        // An inherit-only ACE says nothing about the object itself.
        {u"D:(A;OICIIO;GA;;;WD)(A;;GR;;;WD)", {Y, N, N}, {Y, N, N}, {Y, N, N}},
        {u"D:", {N, N, N}, {N, N, N}, {N, N, N}},
        {u"D:NO_ACCESS_CONTROL", {Y, Y, Y}, {Y, Y, Y}, {Y, Y, Y}},
        {u"D:P(A;;0x120089;;;S-1-5-32-545)", {N, N, N}, {Y, N, N}, {Y, N, N}},
    };
    // Generic rights are mapped through the device's generic mapping before the check, so a GA
    // entry satisfies all three requests.
    const ACCESS_MASK accesses[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    for (const auto& c : cases) {
        std::u16string path;
        // Every row gets its own device because the descriptor is set when the device is created;
        // the thirteen rows take the letters A to M.
        ASSERT_EQ(MakeDevice(c.Sddl, &path), STATUS_SUCCESS);
        for (int a = 0; a < 3; a++) {
            // The trace narrows each char16_t to char, which keeps these ASCII SDDL strings
            // readable in failure output.
            SCOPED_TRACE(std::string(c.Sddl, c.Sddl + std::char_traits<char16_t>::length(c.Sddl)) + " access " +
                         std::to_string(a));
            EXPECT_EQ(OpenAs(kSystem, path, accesses[a]), c.System[a]) << "SYSTEM";
            EXPECT_EQ(OpenAs(kAdmin, path, accesses[a]), c.Admin[a]) << "administrator";
            EXPECT_EQ(OpenAs(kUser, path, accesses[a]), c.User[a]) << "user";
        }
    }
}

TEST_F(DeviceSecurity, MalformedSddlIsRefused) {
    // Each string breaks one rule: empty text, an unknown alias, five fields instead of six, an
    // unknown entry type, no rights, an unclosed entry, an unknown section prefix, a sub-authority
    // of 2^32 that does not fit 32 bits, and a SACL with no DACL.
    for (const char16_t* sddl : {u"", u"D:P(A;;GA;;;XX)", u"D:P(A;;GA;;SY)", u"D:P(Q;;GA;;;SY)", u"D:P(A;;;;;SY)",
                                 u"D:P(A;;GA;;;SY", u"X:P", u"D:P(A;;GA;;;S-1-5-4294967296)", u"S:(AU;;GA;;;WD)"}) {
        std::u16string path;
        SCOPED_TRACE(std::string(sddl, sddl + std::char_traits<char16_t>::length(sddl)));
        // path is filled in even when the create is refused, but no device is recorded, so
        // TearDown has nothing to delete.
        EXPECT_EQ(MakeDevice(sddl, &path), STATUS_INVALID_PARAMETER);
    }
}

// Kernel callers skip the check unless they force it; a forced check uses the impersonation token only at
// SecurityImpersonation or above.
TEST_F(DeviceSecurity, KernelOpensAndImpersonation) {
    std::u16string path;
    // Only built-in administrators are granted, so each outcome shows which token the check used.
    ASSERT_EQ(MakeDevice(u"D:P(A;;GA;;;BA)", &path), STATUS_SUCCESS);
    struct Case {
        const char* Name;
        const sim::UserIdentity* Impersonated; // NULL: no impersonation
        SECURITY_IMPERSONATION_LEVEL Level;
        ULONG Attributes;
        NTSTATUS Expected;
    };
    // The test thread runs in kernel mode, so every case goes through ZwCreateFile. Without
    // OBJ_FORCE_ACCESS_CHECK the impersonated user is not checked at all. With it, a token at
    // SecurityIdentification is not used for the check, and the thread's primary token decides
    // instead.
    const Case cases[] = {
        {"user, no forced check", &kUser, SecurityImpersonation, OBJ_KERNEL_HANDLE, STATUS_SUCCESS},
        {"user, forced check", &kUser, SecurityImpersonation, OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK,
         STATUS_ACCESS_DENIED},
        {"user at identification level: the SYSTEM primary token decides", &kUser, SecurityIdentification,
         OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK, STATUS_SUCCESS},
        {"administrator, forced check", &kAdmin, SecurityDelegation, OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK,
         STATUS_SUCCESS},
        {"no impersonation, forced check", nullptr, SecurityAnonymous, OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK,
         STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Impersonation is set on the current thread only for cases that name an identity; the
        // null case opens with the thread's own token.
        if (c.Impersonated) sim::Impersonate(*c.Impersonated, c.Level);
        EXPECT_EQ(OpenDevice(path.c_str(), GENERIC_READ | GENERIC_WRITE, c.Attributes), c.Expected);
        // Reverting after every case, impersonating or not, keeps one case's token from carrying
        // into the next.
        sim::RevertToSelf();
    }
    // A user-mode thread of a plain user that impersonates an administrator opens as the administrator.
    sim::UserProcess process("app.exe", kUser);
    // Inside the user-mode process OpenDevice takes the NtCreateFile path, so the check always
    // runs. The plain user is refused. The administrator token at SecurityImpersonation is used
    // and admitted. At SecurityIdentification it is not used, and the process's plain-user token
    // refuses the open again.
    process.Run([&] {
        EXPECT_EQ(OpenDevice(path.c_str(), GENERIC_READ), STATUS_ACCESS_DENIED);
        sim::Impersonate(kAdmin, SecurityImpersonation);
        EXPECT_EQ(OpenDevice(path.c_str(), GENERIC_READ), STATUS_SUCCESS);
        sim::Impersonate(kAdmin, SecurityIdentification);
        EXPECT_EQ(OpenDevice(path.c_str(), GENERIC_READ), STATUS_ACCESS_DENIED);
        sim::RevertToSelf();
    });
}

// The descriptor of the device is what the object manager hands out, and a DACL set later governs opens.
TEST_F(DeviceSecurity, ObjectSecurityRoundTrip) {
    std::u16string path;
    ASSERT_EQ(MakeDevice(u"D:P(A;;GA;;;SY)", &path), STATUS_SUCCESS);
    PDEVICE_OBJECT device = devices.back();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    BOOLEAN allocated = FALSE;
    // allocated tells whether the descriptor was allocated for this call. It is handed back to
    // ObReleaseObjectSecurity, which runs only after the DACL has been copied out.
    ASSERT_EQ(ObGetObjectSecurity(device, &descriptor, &allocated), STATUS_SUCCESS);
    ASSERT_NE(descriptor, nullptr);
    SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION;
    ULONG length = 0;
    // A null buffer with length 0 is a sizing call: it fails with STATUS_BUFFER_TOO_SMALL and
    // writes the needed size into length.
    EXPECT_EQ(SeQuerySecurityDescriptorInfo(&info, nullptr, &length, &descriptor), STATUS_BUFFER_TOO_SMALL);
    // Header, ACL header, one ACE with the 12-byte SYSTEM SID.
    EXPECT_EQ(length, 20u + 8u + 8u + 12u);
    std::vector<UCHAR> copy(length);
    ASSERT_EQ(SeQuerySecurityDescriptorInfo(&info, copy.data(), &length, &descriptor), STATUS_SUCCESS);
    ObReleaseObjectSecurity(descriptor, allocated);
    BOOLEAN present = FALSE, defaulted = TRUE;
    PACL dacl = nullptr;
    // The copy is self-relative, so dacl and the ace found below point into copy, and copy must
    // outlive every use of them.
    ASSERT_EQ(RtlGetDaclSecurityDescriptor(copy.data(), &present, &dacl, &defaulted), STATUS_SUCCESS);
    ASSERT_TRUE(present);
    ASSERT_EQ(dacl->AceCount, 1);
    PACCESS_ALLOWED_ACE ace = nullptr;
    ASSERT_EQ(RtlGetAce(dacl, 0, (PVOID*)&ace), STATUS_SUCCESS);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Mask, (ACCESS_MASK)GENERIC_ALL);
    // Index 1 is past the single entry, so the lookup is refused.
    EXPECT_EQ(RtlGetAce(dacl, 1, (PVOID*)&ace), STATUS_INVALID_PARAMETER);
    // Before the change, the SYSTEM-only DACL refuses the user.
    EXPECT_EQ(OpenAs(kUser, path, GENERIC_READ), STATUS_ACCESS_DENIED);

    // Grant Everyone read through an absolute descriptor.
    UCHAR aclBuffer[64];
    auto* acl = reinterpret_cast<PACL>(aclBuffer);
    ASSERT_EQ(RtlCreateAcl(acl, sizeof(aclBuffer), ACL_REVISION), STATUS_SUCCESS);
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    UCHAR everyone[12];
    // The world SID has one sub-authority, so it takes 8 + 4 bytes, the 12 of the buffer.
    ASSERT_EQ(RtlInitializeSid(everyone, &world, 1), STATUS_SUCCESS);
    *RtlSubAuthoritySid(everyone, 0) = SECURITY_WORLD_RID;
    // Each allowed entry takes 20 bytes: 8 of header and mask plus the 12-byte SID. The 64-byte
    // ACL holds its 8-byte header and two entries, 48 bytes in all. A third entry would need 68
    // bytes and is refused. The duplicate second entry is accepted.
    ASSERT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, everyone), STATUS_SUCCESS);
    EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, everyone), STATUS_SUCCESS);
    EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, everyone), STATUS_ALLOTTED_SPACE_EXCEEDED);
    SECURITY_DESCRIPTOR absolute;
    ASSERT_EQ(RtlCreateSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlSetDaclSecurityDescriptor(&absolute, TRUE, acl, FALSE), STATUS_SUCCESS);
    // AclSize is the 64 bytes given to RtlCreateAcl, not the 48 in use, so both lengths count the
    // whole ACL buffer; the two forms differ only in their header.
    EXPECT_EQ(RtlLengthSecurityDescriptor(&absolute), sizeof(SECURITY_DESCRIPTOR) + acl->AclSize);
    ULONG relativeLength = 0;
    EXPECT_EQ(RtlAbsoluteToSelfRelativeSD(&absolute, nullptr, &relativeLength), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(relativeLength, sizeof(SECURITY_DESCRIPTOR_RELATIVE) + acl->AclSize);
    // Only the DACL is replaced. Afterwards Everyone has FILE_GENERIC_READ and nothing else, so a
    // user read is admitted and a write refused.
    ASSERT_EQ(ObSetSecurityObjectByPointer(device, DACL_SECURITY_INFORMATION, &absolute), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(kUser, path, GENERIC_READ), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(kUser, path, GENERIC_WRITE), STATUS_ACCESS_DENIED);
}

TEST(Sids, RoutinesAgreeWithTheBinaryForm) {
    sim::Machine machine;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // Two sub-authorities make 8 + 2 × 4 = 16 bytes, the size of both buffers.
    UCHAR admins[16], copy[16];
    ASSERT_EQ(RtlInitializeSid(admins, &nt, 2), STATUS_SUCCESS);
    *RtlSubAuthoritySid(admins, 0) = SECURITY_BUILTIN_DOMAIN_RID;
    *RtlSubAuthoritySid(admins, 1) = DOMAIN_ALIAS_RID_ADMINS;
    const UCHAR expected[16] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
    EXPECT_EQ(std::memcmp(admins, expected, 16), 0);
    EXPECT_TRUE(RtlValidSid(admins));
    EXPECT_EQ(RtlLengthSid(admins), 16u);
    // One byte short of the 16 the SID needs.
    EXPECT_EQ(RtlCopySid(15, copy, admins), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(RtlCopySid(16, copy, admins), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualSid(copy, admins));
    *RtlSubAuthoritySid(copy, 1) = DOMAIN_ALIAS_RID_USERS;
    EXPECT_FALSE(RtlEqualSid(copy, admins));
    // Byte 0 is the revision; any value but 1 makes the SID invalid.
    copy[0] = 2;
    EXPECT_FALSE(RtlValidSid(copy));
    // A SID carries at most 15 sub-authorities, so 16 is refused.
    EXPECT_EQ(RtlInitializeSid(copy, &nt, 16), STATUS_INVALID_PARAMETER);
}

} // namespace
