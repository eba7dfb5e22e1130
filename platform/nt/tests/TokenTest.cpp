// Tokens: primary tokens of user processes and of the System process, thread impersonation, token queries.
#include <sim/Logon.h>
#include <sim/Machine.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Builds the text form of a SID. The six identifier-authority bytes are folded into one number
// with Value[0] as the most significant byte, and each subauthority then follows after a dash. For
// example, revision 1, authority bytes 0,0,0,0,0,5 and one subauthority of 18 give "S-1-5-18".
std::string SidText(PSID sid) {
    auto* s = static_cast<PISID>(sid);
    uint64_t authority = 0;
    for (int i = 0; i < 6; i++) authority = (authority << 8) | s->IdentifierAuthority.Value[i];
    std::string text = "S-" + std::to_string(s->Revision) + "-" + std::to_string(authority);
    for (int i = 0; i < s->SubAuthorityCount; i++) text += "-" + std::to_string(*RtlSubAuthoritySid(sid, i));
    return text;
}

// Holds the parts of a token that the tests compare, as filled by Query. Groups keeps the text of
// each group SID in the order the token reports them.
struct TokenFacts {
    std::string User;
    std::vector<std::string> Groups;
    LUID AuthenticationId;
    ULONG SessionId;
    TOKEN_TYPE Type;
};

// Reads a token's user, groups, statistics and session, and checks the size protocol on the way. A
// null buffer and a buffer one byte short must both fail with STATUS_BUFFER_TOO_SMALL and report
// the needed length, while the exact length must succeed. It uses EXPECT rather than ASSERT, so a
// failed query is recorded and the caller's own checks still run.
TokenFacts Query(HANDLE token) {
    TokenFacts facts{};
    ULONG length = 0;
    EXPECT_EQ(ZwQueryInformationToken(token, TokenUser, nullptr, 0, &length), STATUS_BUFFER_TOO_SMALL);
    std::vector<UCHAR> buffer(length);
    // Reuses the length the first call reported, less one byte, to prove that the reported size is
    // also the smallest size accepted.
    EXPECT_EQ(ZwQueryInformationToken(token, TokenUser, buffer.data(), length - 1, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ZwQueryInformationToken(token, TokenUser, buffer.data(), length, &length), STATUS_SUCCESS);
    facts.User = SidText(reinterpret_cast<PTOKEN_USER>(buffer.data())->User.Sid);
    EXPECT_EQ(ZwQueryInformationToken(token, TokenGroups, nullptr, 0, &length), STATUS_BUFFER_TOO_SMALL);
    // The groups need their own size, so the buffer is resized and zeroed. The user data in it is
    // no longer needed because facts.User already holds its text.
    buffer.assign(length, 0);
    EXPECT_EQ(ZwQueryInformationToken(token, TokenGroups, buffer.data(), length, &length), STATUS_SUCCESS);
    // groups is used again below to check that the statistics report the same group count.
    auto* groups = reinterpret_cast<PTOKEN_GROUPS>(buffer.data());
    for (ULONG i = 0; i < groups->GroupCount; i++) facts.Groups.push_back(SidText(groups->Groups[i].Sid));
    TOKEN_STATISTICS statistics{};
    // TOKEN_STATISTICS has a fixed size, so it is read straight into a local without a size probe,
    // and the length returned must equal that size.
    EXPECT_EQ(ZwQueryInformationToken(token, TokenStatistics, &statistics, sizeof(statistics), &length),
              STATUS_SUCCESS);
    EXPECT_EQ(length, sizeof(TOKEN_STATISTICS));
    facts.AuthenticationId = statistics.AuthenticationId;
    facts.Type = statistics.TokenType;
    EXPECT_EQ(statistics.GroupCount, groups->GroupCount);
    EXPECT_EQ(ZwQueryInformationToken(token, TokenSessionId, &facts.SessionId, sizeof(ULONG), &length), STATUS_SUCCESS);
    return facts;
}

// Does an exact, case-sensitive linear search over the group SID texts.
bool Has(const std::vector<std::string>& groups, const std::string& sid) {
    return std::find(groups.begin(), groups.end(), sid) != groups.end();
}

// Runs one process for each of two named users and the system user. Through a handle and through
// the kernel's own token reference, it checks the user SID, membership of "S-1-5-32-544" exactly
// when Admin is set, membership of "S-1-1-0" in every case, the logon id, the session and the
// primary type.
TEST(Tokens, ProcessTokensFollowTheIdentity) {
    sim::Machine machine;
    struct Case {
        sim::UserIdentity Identity;
        std::string User;
        bool Admin;
    };
    // The expected SIDs of the named users are built with an empty logon id, so the test expects a
    // user's SID not to depend on the logon id.
    const Case cases[] = {
        {{"alice", true, 2, {0x40001, 0}}, sim::UserSidText({"alice", true, 2, {}}), true},
        {{"bob", false, 1, {0x40002, 0}}, sim::UserSidText({"bob", false, 1, {}}), false},
        {sim::SystemUser(), "S-1-5-18", true},
    };
    for (const auto& c : cases) {
        // Tags every failure with the user name, because the loop body is the same for all three
        // cases.
        SCOPED_TRACE(c.Identity.UserName);
        sim::UserProcess process("app.exe", c.Identity);
        process.Run([&] {
            HANDLE token;
            ASSERT_EQ(NtOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, 0, &token), STATUS_SUCCESS);
            TokenFacts facts = Query(token);
            EXPECT_EQ(facts.User, c.User);
            EXPECT_EQ(Has(facts.Groups, "S-1-5-32-544"), c.Admin);
            EXPECT_TRUE(Has(facts.Groups, "S-1-1-0"));
            // Only LowPart is compared; the logon ids in these cases all have a zero high part.
            EXPECT_EQ(facts.AuthenticationId.LowPart, c.Identity.LogonId.LowPart);
            EXPECT_EQ(facts.SessionId, c.Identity.SessionId);
            EXPECT_EQ(facts.Type, TokenPrimary);
            EXPECT_EQ(NtClose(token), STATUS_SUCCESS);
            // Takes a reference that PsDereferencePrimaryToken releases at the end of the lambda;
            // the ASSERT on null returns before that release.
            PACCESS_TOKEN primary = PsReferencePrimaryToken(PsGetCurrentProcess());
            ASSERT_NE(primary, nullptr);
            EXPECT_EQ(SeTokenIsAdmin(primary), c.Admin ? TRUE : FALSE);
            LUID logon{};
            EXPECT_EQ(SeQueryAuthenticationIdToken(primary, &logon), STATUS_SUCCESS);
            EXPECT_EQ(logon.LowPart, c.Identity.LogonId.LowPart);
            PsDereferencePrimaryToken(primary);
        });
    }
    // User SIDs: distinct per name, the same for the same name in any letter case.
    EXPECT_NE(sim::UserSidText({"alice"}), sim::UserSidText({"bob"}));
    EXPECT_EQ(sim::UserSidText({"Alice"}), sim::UserSidText({"alice"}));
    // rfind with position 0 only matches at the start, so this checks that the SID text begins
    // with "S-1-5-21-".
    EXPECT_EQ(sim::UserSidText({"alice"}).rfind("S-1-5-21-", 0), 0u);
}

// Each user of a machine has a SID no other user of it has, even names whose hashes meet ("bob" and
// "fyz2", "user" and "dosc"); the machine's registry keeps them, so a second boot of its folder gives each
// the same one, whatever order the users come in; a standard user may not change them.
TEST(Tokens, EachUserOfAMachineHasASidOfItsOwn) {
    // Names the folder after the process id so that parallel runs stay apart, and clears it first
    // so that nothing is left over from an earlier run with the same id.
    std::string folder = (std::filesystem::temp_directory_path() / ("accounts-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(folder);
    const std::vector<std::string> names = {"bob", "fyz2", "user", "dosc"};
    std::vector<std::string> sids;
    {
        sim::Machine machine({folder});
        // The first machine hands out the SIDs; the set below must keep all four, which proves
        // they are pairwise distinct.
        for (const std::string& name : names) sids.push_back(sim::UserSidText({name}));
        EXPECT_EQ(std::set<std::string>(sids.begin(), sids.end()).size(), names.size());
        EXPECT_EQ(sim::UserSidText({"FYZ2"}), sids[1]);
        // The process token must carry the same SID that the machine hands out for the name.
        sim::UserProcess process("app.exe", sim::UserIdentity{"fyz2"});
        process.Run([&] {
            HANDLE token;
            ASSERT_EQ(NtOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, 0, &token), STATUS_SUCCESS);
            EXPECT_EQ(Query(token).User, sids[1]);
            NtClose(token);
            UNICODE_STRING path;
            RtlInitUnicodeString(&path, u"\\Registry\\Machine\\SAM\\Accounts");
            OBJECT_ATTRIBUTES oa;
            InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
            HANDLE key;
            EXPECT_EQ(NtOpenKey(&key, KEY_SET_VALUE, &oa), STATUS_ACCESS_DENIED);
        });
        // Shuts down explicitly before the second machine boots from the same folder.
        machine.Shutdown();
    }
    {
        sim::Machine machine({folder});
        // Asks for the names in reverse order, so SIDs that merely followed the order of first
        // request would not match the ones saved. Streaming the name identifies which one differs.
        for (size_t i = names.size(); i-- > 0;) EXPECT_EQ(sim::UserSidText({names[i]}), sids[i]) << names[i];
        machine.Shutdown();
    }
    std::filesystem::remove_all(folder);
}

// Runs in the machine's own context with no user process. The System process's primary token must
// have the logon id checked below with a zero high part, count as admin and sit in session 0, and
// a handle opened on the current process's token must show the user "S-1-5-18".
TEST(Tokens, SystemProcessHasTheSystemToken) {
    sim::Machine machine;
    PACCESS_TOKEN token = PsReferencePrimaryToken(PsInitialSystemProcess);
    ASSERT_NE(token, nullptr);
    LUID logon{};
    EXPECT_EQ(SeQueryAuthenticationIdToken(token, &logon), STATUS_SUCCESS);
    EXPECT_EQ(logon.LowPart, 0x3E7u);
    EXPECT_EQ(logon.HighPart, 0);
    EXPECT_TRUE(SeTokenIsAdmin(token));
    // Starts at 9 so that a call that reports success without writing the session id still fails
    // the check against 0.
    ULONG session = 9;
    EXPECT_EQ(SeQuerySessionIdToken(token, &session), STATUS_SUCCESS);
    EXPECT_EQ(session, 0u);
    PsDereferencePrimaryToken(token);
    HANDLE handle;
    // Outside UserProcess::Run the current process carries the System token, as the user check on
    // this handle shows. The handle is opened as a kernel handle through the Zw call.
    ASSERT_EQ(ZwOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, OBJ_KERNEL_HANDLE, &handle), STATUS_SUCCESS);
    EXPECT_EQ(Query(handle).User, "S-1-5-18");
    ULONG level, length;
    // A primary token has no impersonation level.
    EXPECT_EQ(ZwQueryInformationToken(handle, TokenImpersonationLevel, &level, sizeof(level), &length),
              STATUS_INVALID_INFO_CLASS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// A thread has no token until sim::Impersonate gives it one. At the identification, impersonation
// and delegation levels the token opens as an impersonation token with the caller's logon id and
// session, and it reports that level back. The anonymous level refuses the open, and RevertToSelf
// removes the token.
TEST(Tokens, ThreadTokensExistOnlyWhileImpersonating) {
    sim::Machine machine;
    const sim::UserIdentity caller{"carol", false, 3, {0x50003, 0}};
    sim::UserProcess process("app.exe", sim::DefaultUser(1));
    process.Run([&] {
        HANDLE token = nullptr;
        // Before any impersonation, both the handle path and the kernel reference path must find
        // no thread token.
        EXPECT_EQ(NtOpenThreadTokenEx(NtCurrentThread(), TOKEN_QUERY, FALSE, 0, &token), STATUS_NO_TOKEN);
        EXPECT_EQ(PsReferenceImpersonationToken(PsGetCurrentThread(), nullptr, nullptr, nullptr), nullptr);
        for (auto level : {SecurityIdentification, SecurityImpersonation, SecurityDelegation}) {
            // Each round impersonates again without reverting, so each call replaces the previous
            // thread token; the level reported below proves the replacement.
            sim::Impersonate(caller, level);
            ASSERT_EQ(NtOpenThreadTokenEx(NtCurrentThread(), TOKEN_QUERY, FALSE, 0, &token), STATUS_SUCCESS);
            TokenFacts facts = Query(token);
            EXPECT_EQ(facts.Type, TokenImpersonation);
            EXPECT_EQ(facts.AuthenticationId.LowPart, 0x50003u);
            EXPECT_EQ(facts.SessionId, 3u);
            ULONG reported = 0, length = 0;
            EXPECT_EQ(NtQueryInformationToken(token, TokenImpersonationLevel, &reported, sizeof(reported), &length),
                      STATUS_SUCCESS);
            EXPECT_EQ(reported, (ULONG)level);
            EXPECT_EQ(NtClose(token), STATUS_SUCCESS);
        }
        sim::Impersonate(caller, SecurityAnonymous);
        // An anonymous token gives its own status on open, not STATUS_NO_TOKEN.
        EXPECT_EQ(NtOpenThreadTokenEx(NtCurrentThread(), TOKEN_QUERY, FALSE, 0, &token), STATUS_CANT_OPEN_ANONYMOUS);
        sim::RevertToSelf();
        EXPECT_EQ(NtOpenThreadTokenEx(NtCurrentThread(), TOKEN_QUERY, FALSE, 0, &token), STATUS_NO_TOKEN);
    });
}

// The routines hear of the end of a logon only when a driver marked it, once per mark.
std::vector<ULONG> g_EndedLogons;
// Acts as the registered terminated-logon routine. It stores only the LowPart of each ended logon,
// which is enough because the test's logon ids have a zero high part, and it always returns
// success.
NTSTATUS RecordEndedLogon(PLUID logon) {
    g_EndedLogons.push_back(logon->LowPart);
    return STATUS_SUCCESS;
}

// Registers the routine and marks one logon twice. It then ends the unmarked logon once and the
// marked logon twice. Only the first end of the marked logon may be reported, so the record must
// be exactly {0x7001}.
TEST(LogonSessions, OnlyMarkedLogonsReachTheRoutines) {
    sim::Machine machine;
    // The global outlives each test, so it is cleared before the routine can add to it.
    g_EndedLogons.clear();
    ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(RecordEndedLogon), STATUS_SUCCESS);
    LUID marked{0x7001, 0}, unmarked{0x7002, 0};
    // A null LUID is rejected before any mark is made.
    EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(&marked), STATUS_SUCCESS);
    EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(&marked), STATUS_SUCCESS); // one mark, not two
    sim::EndLogonSession(unmarked);
    sim::EndLogonSession(marked);
    sim::EndLogonSession(marked); // the mark went with the first end
    EXPECT_EQ(g_EndedLogons, std::vector<ULONG>{0x7001u});
    EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(RecordEndedLogon), STATUS_SUCCESS);
}

} // namespace
