// Who may act on a volume (its creator, administrators, SYSTEM) and who may change stored disks
// (administrators, SYSTEM), judged by the caller's effective token.
#include "EngineTestSupport.h"

#include "CallerCheck.h"
#include "CallerSid.h"

#include <functional>

namespace {

class CallerChecks : public StartedEngineTest {};

TEST_F(CallerChecks, CreatorAdministratorsAndSystemMayActOnAVolume) {
    const sim::UserIdentity alice{"alice"}, bob{"bob"}, admin{"admin", true};
    // QueryCallerSid fills this with the creator's SID, taken inside alice's process; the pool
    // free at the end releases it.
    PSID creator = nullptr;
    {
        sim::UserProcess process{"creator.exe", alice};
        process.Run([&] { ASSERT_EQ(QueryCallerSid(&creator), STATUS_SUCCESS); });
    }
    ASSERT_NE(creator, nullptr);
    struct Case {
        const char* Name;
        sim::UserIdentity Identity;
        std::function<void()> Impersonation; // run on the caller's thread first
        NTSTATUS OnVolume;
        BOOLEAN Administrator;
    };
    // The effective token decides, not the process's own identity: bob impersonating alice passes
    // as the creator, while an administrator impersonating bob or anonymously is neither the
    // creator nor an administrator.
    const Case cases[] = {
        {"the creator", alice, [] {}, STATUS_SUCCESS, FALSE},
        {"another user", bob, [] {}, STATUS_ACCESS_DENIED, FALSE},
        {"an administrator", admin, [] {}, STATUS_SUCCESS, TRUE},
        {"SYSTEM", sim::SystemUser(), [] {}, STATUS_SUCCESS, TRUE},
        {"another user impersonating the creator", bob, [&] { sim::Impersonate(alice, SecurityImpersonation); },
         STATUS_SUCCESS, FALSE},
        {"an administrator impersonating another user", admin, [&] { sim::Impersonate(bob, SecurityImpersonation); },
         STATUS_ACCESS_DENIED, FALSE},
        {"an anonymous impersonation", admin, [&] { sim::Impersonate(admin, SecurityAnonymous); }, STATUS_ACCESS_DENIED,
         FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        sim::UserProcess process{"caller.exe", c.Identity};
        process.Run([&] {
            // The impersonation runs on the checking thread before any check, so every check below
            // sees the impersonated token.
            c.Impersonation();
            EXPECT_EQ(CheckVolumeCaller(creator, UserMode), c.OnVolume);
            EXPECT_EQ(CallerIsAdministrator(UserMode), c.Administrator);
            // With no recorded creator, only callers who count as administrators (SYSTEM included)
            // are admitted.
            EXPECT_EQ(CheckVolumeCaller(nullptr, UserMode), c.Administrator ? STATUS_SUCCESS : STATUS_ACCESS_DENIED)
                << "a volume without a recorded creator";
            sim::RevertToSelf();
        });
    }
    sim::UserProcess bobs{"caller.exe", bob};
    // A KernelMode requestor passes even from bob's process, where the UserMode check on this
    // creator was denied.
    bobs.Run([&] { EXPECT_EQ(CheckVolumeCaller(creator, KernelMode), STATUS_SUCCESS) << "kernel-mode requestors"; });
    // Releases the SID that QueryCallerSid allocated for the creator.
    PoolFreeRoutine(&creator);
}

} // namespace
