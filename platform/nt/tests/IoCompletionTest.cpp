// The I/O manager's completion of a request: completion routines walked up the stack, the flags that choose
// them, the pending mark, STATUS_MORE_PROCESSING_REQUIRED, and synchronous callers of requests that pend.
#include "IoStack.h"

#include <wdm.h>

namespace {

using iostack::Action;

class Completion : public iostack::IoStackTest {
protected:
    void SetUp() override {
        IoStackTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Stack());
    }
    PDEVICE_OBJECT Top() { return upper().Device; }
};

// Each routine runs once the location below it is done, lowest first, with the device object and current
// location of the driver that set it; the originator's routine, past the top, gets no device.
TEST_F(Completion, RoutinesRunFromTheLowestLocationUpEachWithItsOwnDevice) {
    upper().Act = middle().Act = Action::Copy;
    lower().Information = 5;
    iostack::OwnIrp irp(Top(), &log);
    EXPECT_EQ(irp.Returned, STATUS_SUCCESS);
    irp.Wait();
    EXPECT_EQ(Trace({"dispatch"}), "upper>upper@3 middle>middle@2 lower>lower@1");
    EXPECT_EQ(Trace(), "middle>middle@2 upper>upper@3 origin>-@4");
    EXPECT_EQ(irp.Final.Status, STATUS_SUCCESS);
    EXPECT_EQ(irp.Final.Information, 5u);
    EXPECT_EQ(std::string(irp.Buffer, 6), "rrrrr.");
}

// SL_INVOKE_ON_SUCCESS and SL_INVOKE_ON_ERROR choose by NT_SUCCESS of the final status (a warning is not a
// success), SL_INVOKE_ON_CANCEL by the IRP's Cancel flag whatever the status; a routine that is not chosen
// is passed over and the walk goes on up.
TEST_F(Completion, InvokeFlagsChooseWhetherARoutineRuns) {
    struct Case {
        const char* Name;
        bool OnSuccess, OnError, OnCancel;
        NTSTATUS Status;
        bool Cancelled;
        bool Runs;
    };
    const Case cases[] = {
        {"success, on success", true, false, false, STATUS_SUCCESS, false, true},
        {"success, on error only", false, true, false, STATUS_SUCCESS, false, false},
        {"error, on error", false, true, false, STATUS_DEVICE_NOT_READY, false, true},
        {"error, on success only", true, false, false, STATUS_DEVICE_NOT_READY, false, false},
        {"warning, on error", false, true, false, STATUS_BUFFER_OVERFLOW, false, true},
        {"warning, on success only", true, false, false, STATUS_BUFFER_OVERFLOW, false, false},
        {"cancelled, on cancel only", false, false, true, STATUS_CANCELLED, true, true},
        {"cancelled, on success only", true, false, false, STATUS_CANCELLED, true, false},
        {"cancel flag but success, on cancel only", false, false, true, STATUS_SUCCESS, true, true},
        {"not cancelled, on cancel only", false, false, true, STATUS_CANCELLED, false, false},
        {"no flags", false, false, false, STATUS_SUCCESS, false, false},
    };
    middle().Act = Action::Skip;
    upper().Act = Action::Copy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ClearJournal();
        upper().InvokeOnSuccess = c.OnSuccess;
        upper().InvokeOnError = c.OnError;
        upper().InvokeOnCancel = c.OnCancel;
        lower().Status = c.Status;
        iostack::OwnIrp irp(Top(), &log, c.Cancelled);
        EXPECT_EQ(irp.Returned, c.Status);
        irp.Wait();
        EXPECT_EQ(Trace(), c.Runs ? "upper>upper@3 origin>-@4" : "origin>-@4");
        EXPECT_EQ(irp.Final.Status, c.Status);
    }
}

// A routine finds PendingReturned set when the driver below marked the request pending; a routine that
// propagates it marks its own location, and a location without a routine to run is marked by the I/O
// manager itself, so the mark reaches the top. A routine that does not propagate it stops it there.
TEST_F(Completion, PendingReturnedReachesEachRoutineAboveTheMark) {
    struct Case {
        const char* Name;
        Action Lower;
        Action Middle;
        bool MiddleRoutineRuns;
        bool MiddlePropagates;
        NTSTATUS Returned;
        const char* Trace;
    };
    const Case cases[] = {
        {"completed in the dispatch", Action::Complete, Action::Copy, true, true, STATUS_SUCCESS,
         "middle>middle@2 upper>upper@3 origin>-@4"},
        {"marked and completed at once", Action::MarkAndComplete, Action::Copy, true, true, STATUS_PENDING,
         "middle>middle@2* upper>upper@3* origin>-@4*"},
        {"completed later by a thread", Action::CompleteFromThread, Action::Copy, true, true, STATUS_PENDING,
         "middle>middle@2* upper>upper@3* origin>-@4*"},
        {"completed later by a work item", Action::CompleteFromWorkItem, Action::Copy, true, true, STATUS_PENDING,
         "middle>middle@2* upper>upper@3* origin>-@4*"},
        {"middle skips its location", Action::CompleteFromThread, Action::Skip, true, true, STATUS_PENDING,
         "upper>upper@3* origin>-@4*"},
        {"middle's routine is not chosen: the I/O manager marks its location", Action::CompleteFromThread, Action::Copy,
         false, true, STATUS_PENDING, "upper>upper@3* origin>-@4*"},
        {"middle's routine does not propagate the mark", Action::CompleteFromThread, Action::Copy, true, false,
         STATUS_PENDING, "middle>middle@2* upper>upper@3 origin>-@4"},
    };
    upper().Act = Action::Copy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ClearJournal();
        lower().Act = c.Lower;
        middle().Act = c.Middle;
        middle().InvokeOnSuccess = middle().InvokeOnError = middle().InvokeOnCancel = c.MiddleRoutineRuns;
        middle().PropagatePending = c.MiddlePropagates;
        iostack::OwnIrp irp(Top(), &log);
        EXPECT_EQ(irp.Returned, c.Returned);
        irp.Wait();
        EXPECT_EQ(Trace(), c.Trace);
    }
}

// STATUS_MORE_PROCESSING_REQUIRED from a routine stops the walk: nothing above it runs, the I/O manager does
// not finish the request (no event, no status block, not freed), and the driver's later IoCompleteRequest
// goes on from the location above its own, with what the driver set.
TEST_F(Completion, MoreProcessingRequiredStopsTheWalkUntilTheDriverCompletesAgain) {
    for (Action lowerAction : {Action::Complete, Action::CompleteFromThread}) {
        SCOPED_TRACE(lowerAction == Action::Complete ? "completed in the dispatch" : "completed by a thread");
        ClearJournal();
        KeClearEvent(&middle().KeptEvent);
        lower().Act = lowerAction;
        lower().Information = 3;
        middle().Act = upper().Act = Action::Copy;
        middle().RoutineReturns = STATUS_MORE_PROCESSING_REQUIRED;

        char buffer[8] = {};
        LARGE_INTEGER offset{};
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        iosb.Status = 0x1234;
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, Top(), buffer, sizeof(buffer), &offset, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        NTSTATUS returned = IoCallDriver(Top(), irp);
        KeWaitForSingleObject(&middle().KeptEvent, Executive, KernelMode, FALSE, nullptr);
        for (auto& t : threads) t.join();
        threads.clear();

        EXPECT_EQ(middle().Kept, irp);
        EXPECT_EQ(Trace(), lowerAction == Action::Complete ? "middle>middle@2" : "middle>middle@2*");
        EXPECT_EQ(irp->CurrentLocation, 2) << "the IRP stays at the location of the driver that kept it";
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        EXPECT_EQ(iosb.Status, 0x1234);

        // The middle driver finishes the request its own way.
        iostack::Finish(irp, STATUS_END_OF_FILE, 1);
        EXPECT_EQ(Trace(),
                  lowerAction == Action::Complete ? "middle>middle@2 upper>upper@3" : "middle>middle@2* upper>upper@3");
        if (returned == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(iosb.Status, STATUS_END_OF_FILE);
        EXPECT_EQ(iosb.Information, 1u);
        std::lock_guard<std::mutex> guard(log.Lock);
        EXPECT_EQ(log.Entries.back().Status, STATUS_END_OF_FILE) << "upper's routine saw the middle's status";
    }
}

// The classic forward and wait: the middle driver's routine sets an event and keeps the IRP, the driver
// waits when the lower one pended, then completes the request again; the routines above run after that,
// and see the middle driver's answer, not pending.
TEST_F(Completion, ForwardAndWaitCompletesAgainAfterTheLowerDriver) {
    struct Case {
        Action Lower;
        const char* Trace;
    };
    const Case cases[] = {
        {Action::Complete, "middle>middle@2 resumed:middle>middle@2 upper>upper@3 origin>-@4"},
        {Action::MarkAndComplete, "middle>middle@2* resumed:middle>middle@2 upper>upper@3 origin>-@4"},
        {Action::CompleteFromThread, "middle>middle@2* resumed:middle>middle@2 upper>upper@3 origin>-@4"},
        {Action::CompleteFromWorkItem, "middle>middle@2* resumed:middle>middle@2 upper>upper@3 origin>-@4"},
    };
    upper().Act = Action::Copy;
    middle().Act = Action::ForwardAndWait;
    middle().Information = 10;
    lower().Information = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Trace);
        ClearJournal();
        lower().Act = c.Lower;
        iostack::OwnIrp irp(Top(), &log);
        EXPECT_EQ(irp.Returned, STATUS_SUCCESS);
        EXPECT_TRUE(irp.Finished()) << "completed before the dispatch returned";
        irp.Wait();
        EXPECT_EQ(Trace({"routine", "resumed"}), c.Trace);
        EXPECT_EQ(irp.Final.Information, 12u);
    }
}

// A synchronous caller sees the final status and Information of a request however the bottom driver
// completes it (in the dispatch, marked and at once, later from a thread or a work item) and whether the
// driver above it propagates the mark or forwards and waits.
TEST_F(Completion, SynchronousCallersSeeTheFinalStatusAndInformation) {
    enum class Caller { ReadFile, DeviceIoControlFile, SynchronousFsdRequest, DeviceIoControlRequest };
    struct Outcome {
        NTSTATUS Status;
        ULONG_PTR Information;
    };
    const Caller callers[] = {Caller::ReadFile, Caller::DeviceIoControlFile, Caller::SynchronousFsdRequest,
                              Caller::DeviceIoControlRequest};
    const Action lowerActions[] = {Action::Complete, Action::MarkAndComplete, Action::CompleteFromThread,
                                   Action::CompleteFromWorkItem};
    const Action middleActions[] = {Action::Copy, Action::ForwardAndWait};
    const Outcome outcomes[] = {{STATUS_SUCCESS, 6}, {STATUS_BUFFER_OVERFLOW, 8}, {STATUS_DEVICE_NOT_READY, 0}};
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

    UNICODE_STRING name{(USHORT)(std::char_traits<char16_t>::length(kBaseName) * 2), 0, (PWSTR)kBaseName};
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK openIosb{};
    HANDLE handle = nullptr;
    ASSERT_EQ(ZwCreateFile(&handle, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, &oa, &openIosb, nullptr, 0, 0,
                           FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_SUCCESS);

    upper().Act = Action::Skip;
    for (Caller caller : callers) {
        for (Action middleAction : middleActions) {
            for (Action lowerAction : lowerActions) {
                for (const Outcome& outcome : outcomes) {
                    SCOPED_TRACE(testing::Message()
                                 << "caller " << (int)caller << ", middle " << (int)middleAction << ", lower "
                                 << (int)lowerAction << ", status 0x" << std::hex << outcome.Status);
                    middle().Act = middleAction;
                    middle().Information = 0;
                    lower().Act = lowerAction;
                    lower().Status = outcome.Status;
                    lower().Information = outcome.Information;
                    char buffer[8];
                    std::memset(buffer, '.', sizeof(buffer));
                    IO_STATUS_BLOCK iosb{};
                    iosb.Information = 0xDEAD;
                    NTSTATUS status = STATUS_UNSUCCESSFUL;
                    LARGE_INTEGER offset{};
                    if (caller == Caller::ReadFile) {
                        status = ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, sizeof(buffer), &offset,
                                            nullptr);
                    } else if (caller == Caller::DeviceIoControlFile) {
                        status = ZwDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &iosb, code, nullptr, 0,
                                                       buffer, sizeof(buffer));
                    } else {
                        KEVENT event;
                        KeInitializeEvent(&event, NotificationEvent, FALSE);
                        PIRP irp = caller == Caller::SynchronousFsdRequest
                                       ? IoBuildSynchronousFsdRequest(IRP_MJ_READ, Top(), buffer, sizeof(buffer),
                                                                      &offset, &event, &iosb)
                                       : IoBuildDeviceIoControlRequest(code, Top(), nullptr, 0, buffer, sizeof(buffer),
                                                                       FALSE, &event, &iosb);
                        ASSERT_NE(irp, nullptr);
                        status = IoCallDriver(Top(), irp);
                        if (status == STATUS_PENDING) {
                            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                            status = iosb.Status;
                        }
                    }
                    EXPECT_EQ(status, outcome.Status);
                    if (!NT_ERROR(outcome.Status)) {
                        EXPECT_EQ(iosb.Status, outcome.Status);
                        EXPECT_EQ(iosb.Information, outcome.Information);
                        EXPECT_EQ(std::string(buffer, sizeof(buffer)),
                                  std::string(outcome.Information, 'r') +
                                      std::string(sizeof(buffer) - outcome.Information, '.'));
                    }
                }
            }
        }
    }
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

} // namespace
