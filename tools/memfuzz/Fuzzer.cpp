/*
 * Drives one fuzzing thread. Each epoch picks one of the thread's callers by weight and runs a
 * batch of one to six random requests inside that caller's process context. SendControl counts
 * each request it sends. It fills the output buffer and a guard tail with a random pattern, then
 * checks that only the bytes the answer reports were touched and that the input stayed the same.
 * Volume state lives in the shared model. CloseVolumeHandles releases this thread's volume and
 * disk handles. Checkpoint, run by one thread, compares GET_VOLUMES and QUERY_VOLUME with the
 * model, unmounts every volume, and then waits for pages and pool blocks to return to their
 * baseline.
 */
#include "Fuzzer.h"

#include <algorithm>
#include <cstring>

namespace memfuzz {

namespace {

// The volume handles of GET_VOLUMES, probed for their size first; asked again when volumes came meanwhile.
std::vector<uint64_t> ListVolumes(HANDLE control, NTSTATUS* status) {
    // Probes with no output buffer to learn the needed size from Information, then fetches. If
    // volumes appeared between the two calls, the fetch answers STATUS_BUFFER_TOO_SMALL and the
    // loop starts over, giving up after 16 tries.
    for (int attempt = 0; attempt < 16; attempt++) {
        Answer probe = DeviceControl(control, IOCTL_MEMV_GET_VOLUMES, nullptr, 0, nullptr, 0);
        *status = probe.Status;
        // A failed probe returns an empty list; the caller reads the failure from *status.
        if (!NT_SUCCESS(probe.Status)) return {};
        // Each handle takes 8 bytes, so an Information of 24 gives three slots.
        std::vector<uint64_t> handles(probe.Information / 8);
        // With no volumes the probe's status is the answer, and no second call is made.
        if (handles.empty()) return handles;
        Answer list =
            DeviceControl(control, IOCTL_MEMV_GET_VOLUMES, nullptr, 0, handles.data(), (uint32_t)(handles.size() * 8));
        *status = list.Status;
        if (list.Status == STATUS_BUFFER_TOO_SMALL) continue;
        // Volumes removed between the calls shrink the list to what the fetch actually wrote.
        handles.resize(list.Information / 8);
        return handles;
    }
    // Reached only when every attempt met a grown list; *status then holds
    // STATUS_BUFFER_TOO_SMALL.
    return {};
}

} // namespace

// The run seed is mixed with the thread index, so threads of one run draw different sequences that
// follow from Seed and index alone. Each caller gets its own process, whose image name is the
// caller's name, a dash and the thread index, for example ending in -2.exe for thread 2.
FuzzThread::FuzzThread(int index, FuzzShared shared)
    : m_Index(index), m_Shared(shared),
      m_Random(shared.Options.Seed * 0x100000001B3ull + (uint64_t)index * 0x9E3779B97F4A7C15ull),
      m_Log(shared.Log.AddThread(index)) {
    for (int caller = 0; caller < CALLER_COUNT; caller++) {
        std::string image = std::string(CallerName(caller)) + "-" + std::to_string(index) + ".exe";
        m_Callers[caller].Process = std::make_unique<CallerProcess>(caller, image);
    }
}

// Volume and disk handles are closed first, then each control handle, inside the process of the
// caller that opened it.
FuzzThread::~FuzzThread() {
    CloseVolumeHandles();
    for (Caller& caller : m_Callers) {
        if (caller.Control) caller.Process->Run([&] { CloseHandle(caller.Control); });
        caller.Control = nullptr;
    }
}

// Prefixes the message with the thread index and reports it through the shared run log against
// this thread's log.
void FuzzThread::Fail(int check, const std::string& message) {
    m_Shared.Log.Fail(&m_Log, check, "thread " + std::to_string(m_Index) + ": " + message);
}

// Runs until EpochRequests more requests are counted. The count is checked only between batches,
// and one request may count more than once, so an epoch can end a little past its target. Returns
// true while the run may go on, and false once Iterations or the deadline is reached.
bool FuzzThread::RunEpoch(std::chrono::steady_clock::time_point deadline) {
    const FuzzOptions& options = m_Shared.Options;
    uint64_t target = m_Requests + options.EpochRequests;
    while (m_Requests < target) {
        if (options.Iterations && m_Requests >= options.Iterations) return false;
        if (options.Seconds && std::chrono::steady_clock::now() >= deadline) return false;
        // Callers are drawn by weight 40:25:35, so the first is chosen about 40 percent of the
        // time.
        Caller& caller = m_Callers[m_Random.Weighted({40, 25, 35})];
        uint64_t batch = m_Random.Between(1, 6);
        caller.Process->Run([&] {
            // The control handle is opened lazily inside the caller's own process, so access is
            // checked as that caller. A failed open is reported, but the batch still runs.
            if (!caller.Control) {
                m_Log.Begin(caller.Process->Caller(), "open", "control device", 0, nullptr, 0, 0);
                Answer open = OpenByName(MEMV_CONTROL_LINK_NAME, GENERIC_READ | GENERIC_WRITE, &caller.Control);
                m_Log.End(open.Status, open.Information);
                if (open.Status != STATUS_SUCCESS) Fail(CHECK_ACCESS, "every user may open the control device");
            }
            for (uint64_t i = 0; i < batch; i++) OneRequest(caller);
        });
    }
    return !(options.Iterations && m_Requests >= options.Iterations) &&
           !(options.Seconds && std::chrono::steady_clock::now() >= deadline);
}

void FuzzThread::OneRequest(Caller& caller) {
    // The weights sum to 107. Control requests (35), reads (20) and writes (18) dominate, and fs
    // controls (2) are the rarest. Index 8 falls through to disk requests.
    switch (m_Random.Weighted({5, 35, 8, 4, 20, 18, 8, 2, 7})) {
    case 0: return CreateVolume(caller);
    case 1: return ControlRequest(caller);
    case 2: return OpenVolume(caller);
    case 3: return CloseOne(caller);
    case 4: return ReadVolume(caller);
    case 5: return WriteVolume(caller);
    case 6: return VolumeDeviceControl(caller);
    case 7: return VolumeFsControl(caller);
    default: return DiskRequest(caller);
    }
}

// One pattern byte, from 0xA0 to 0xAF, fills the output and the kGuardBytes after it, so a stray
// write shows as a changed byte. A copy of the input is sent, so writes into the input buffer can
// be detected.
Answer FuzzThread::SendControl(Caller& caller, HANDLE device, uint32_t code, const std::string& name,
                               const std::vector<uint8_t>& input, uint32_t outputLength, std::vector<uint8_t>* output,
                               bool fsControl) {
    const uint8_t pattern = (uint8_t)(0xA0 | (m_Random.Next() & 0x0F));
    std::vector<uint8_t> in = input;
    std::vector<uint8_t> out(outputLength + kGuardBytes, pattern);
    m_Log.Begin(caller.Process->Caller(), fsControl ? "fsctl" : (device == caller.Control ? "control" : "volume ioctl"),
                name, code, in.data(), (uint32_t)in.size(), outputLength);
    // Empty buffers go as null pointers, so zero lengths look like a real caller's.
    void* inPointer = in.empty() ? nullptr : in.data();
    void* outPointer = outputLength ? out.data() : nullptr;
    Answer answer = fsControl ? FsControl(device, code, inPointer, (uint32_t)in.size(), outPointer, outputLength)
                              : DeviceControl(device, code, inPointer, (uint32_t)in.size(), outPointer, outputLength);
    m_Log.End(answer.Status, answer.Information);
    m_Requests++;

    // Only control-device codes are looked up. A size probe (a SizeProbe code sent with no output)
    // may report the needed size in Information beyond its zero-byte buffer, as ListVolumes relies
    // on.
    const ControlCode* info = device == caller.Control ? FindControlCode(code) : nullptr;
    const bool probe = info && info->SizeProbe && outputLength == 0;
    // The low two bits of a control code give its transfer method. Only buffered codes are held to
    // Information not exceeding the output length, and to zero Information on errors.
    if ((code & 3) == METHOD_BUFFERED && !probe) {
        if (answer.Information > outputLength) {
            Fail(CHECK_BUFFERS, "Information " + std::to_string(answer.Information) + " exceeds the output buffer");
        }
        if (NT_ERROR(answer.Status) && answer.Information) Fail(CHECK_BUFFERS, "a failed request reports data");
    }
    // A buffered answer copies Information bytes back; every other byte, and the guard, is the caller's.
    size_t written = NT_ERROR(answer.Status) ? 0 : std::min<uint64_t>(answer.Information, outputLength);
    // For the other transfer methods the whole output buffer belongs to the driver, so only the
    // guard is checked.
    if ((code & 3) != METHOD_BUFFERED) written = outputLength;
    // Example: an outputLength of 16 with Information 4 checks bytes 4 through 79, the last 64 of
    // which are guard.
    for (size_t i = written; i < out.size(); i++) {
        if (out[i] != pattern) {
            Fail(CHECK_BUFFERS, "output byte " + std::to_string(i) + " beyond what was returned changed" +
                                    (i >= outputLength ? " (guard area)" : ""));
        }
    }
    if (in != input) Fail(CHECK_BUFFERS, "the input buffer changed");
    if (output) {
        // The guard is cut off before the buffer is handed to the caller.
        out.resize(outputLength);
        *output = std::move(out);
    }
    return answer;
}

// Draws one of five handle kinds with equal odds: zero, random, a live handle with one high bit
// flipped, an ended volume's handle, or a random value with its low three bits cleared.
uint64_t FuzzThread::RandomHandle() {
    switch (m_Random.Below(5)) {
    case 0: return 0;
    case 1: return m_Random.Next();
    case 2: {
        // A live handle with one bit of its high half changed: a near miss. The handles of one engine start
        // differ in their low bits only (a serial number under the cookie), so a change there would be
        // another volume's handle, one made meanwhile included, whose state the model could not follow.
        VolumePtr volume = m_Shared.Model.Pick(m_Random, false);
        return volume ? volume->Handle ^ (1ull << m_Random.Between(32, 63)) : m_Random.Next();
    }
    case 3: {
        // A volume's that went: it names no volume for ever.
        uint64_t ended = m_Shared.Model.PickEnded(m_Random);
        return ended ? ended : m_Random.Next();
    }
    default: return m_Random.Next() & ~7ull;
    }
}

// Disk handles close first through CloseDisk; the while loop relies on it shrinking DiskOpens.
// Volume handles are closed next, moving each one from the model's Opens count to its Closes count
// before the list is cleared.
void FuzzThread::CloseVolumeHandles() {
    for (Caller& caller : m_Callers) {
        // Callers with nothing open are skipped, so no process switch is made for them.
        if (caller.Opens.empty() && caller.DiskOpens.empty()) continue;
        caller.Process->Run([&] {
            while (!caller.DiskOpens.empty()) CloseDisk(caller);
            for (OpenHandle& open : caller.Opens) {
                m_Log.Begin(caller.Process->Caller(), "close", "volume", 0, nullptr, 0, 0);
                CloseHandle(open.Handle);
                m_Log.End(0, 0);
                open.Volume->Closes++;
                open.Volume->Opens--;
            }
        });
        caller.Opens.clear();
    }
}

// Builds a LINK_KIND_REMOVE record covering all partitions and copies it byte for byte into the
// request. It is sent with no output through SendControl, so the buffer checks apply.
Answer FuzzThread::RemoveLetters(Caller& caller, uint64_t handle) {
    LinkRequest removal{};
    removal.LinkKind = LINK_KIND_REMOVE;
    removal.VolumeHandle = handle;
    removal.Partition = MEMV_ALL_PARTITIONS;
    std::vector<uint8_t> bytes(sizeof(removal));
    std::memcpy(bytes.data(), &removal, sizeof(removal));
    return SendControl(caller, caller.Control, IOCTL_MEMV_MANAGE_LETTERS, "MANAGE_LETTERS (remove)", bytes, 0, nullptr);
}

// Runs as the administrator caller, in an order that matters. First it waits for unmounted volumes
// to leave the listing, then compares the listing and queries with the model. Next it unmounts
// everything and waits for pages and pool blocks to drain. Last, the model drops its unmounted
// volumes.
void FuzzThread::Checkpoint(bool last) {
    Caller& admin = m_Callers[CALLER_ADMIN];
    VolumeModel& model = m_Shared.Model;
    admin.Process->Run([&] {
        // Opens the administrator's control handle if it is missing; its status is not checked
        // here.
        if (!admin.Control) OpenByName(MEMV_CONTROL_LINK_NAME, GENERIC_READ | GENERIC_WRITE, &admin.Control);
        m_Log.Begin(CALLER_ADMIN, "checkpoint", last ? "last" : "epoch", 0, nullptr, 0, 0);
        // Unmounted volumes go once housekeeping finds them unused: give it a few seconds of machine time.
        std::vector<VolumePtr> volumes = model.All();
        std::vector<uint64_t> listed;
        NTSTATUS status = STATUS_SUCCESS;
        // Makes up to 60 passes, with one Settle each, while any volume the model marks unmounted
        // is still listed.
        for (int pass = 0; pass < 60; pass++) {
            listed = ListVolumes(admin.Control, &status);
            bool stale = std::any_of(volumes.begin(), volumes.end(), [&](const VolumePtr& volume) {
                return volume->Unmounted && std::count(listed.begin(), listed.end(), volume->Handle);
            });
            if (!stale) break;
            FuzzMachine::Settle(1);
        }
        // Only the status of the last listing is checked.
        if (status != STATUS_SUCCESS) Fail(CHECK_REPLIES, "GET_VOLUMES failed with " + StatusText(status));
        for (uint64_t handle : listed) {
            auto known = std::find_if(volumes.begin(), volumes.end(),
                                      [&](const VolumePtr& volume) { return volume->Handle == handle; });
            // A listed handle the model does not know is a failure. So is a listed volume the
            // model has unmounted, which is reported with its QUERY_VOLUME status and flags.
            if (known == volumes.end()) {
                Fail(CHECK_REPLIES, "GET_VOLUMES lists a volume no create reported: " + StatusText((NTSTATUS)handle));
            } else if ((*known)->Unmounted) {
                VolumeInfoReply info{};
                // 88 bytes is the QUERY_VOLUME output length the shape rules demand.
                Answer query = DeviceControl(admin.Control, IOCTL_MEMV_QUERY_VOLUME, &handle, 8, &info, 88);
                std::string device((*known)->Device.begin(), (*known)->Device.end());
                Fail(CHECK_REPLIES, "the volume " + device + " whose unmount succeeded is still listed after its " +
                                        "handles closed (QUERY_VOLUME " + StatusText(query.Status) + ", flags " +
                                        StatusText(info.Flags) + "; unmounted by " + (*known)->UnmountedBy + ")");
            }
        }
        for (const VolumePtr& volume : volumes) {
            // Doubtful volumes are skipped, because the model cannot tell whether they still
            // exist.
            if (volume->Unmounted || volume->Doubtful) continue;
            if (!std::count(listed.begin(), listed.end(), volume->Handle))
                Fail(CHECK_REPLIES, "a volume in service is not listed by GET_VOLUMES");
            VolumeInfoReply info{};
            Answer query = DeviceControl(admin.Control, IOCTL_MEMV_QUERY_VOLUME, &volume->Handle, 8, &info, 88);
            // A volume in service must be listed and must answer QUERY_VOLUME with success, the
            // model's size and the online flag.
            if (query.Status != STATUS_SUCCESS || info.VolumeSize != volume->Size ||
                !(info.Flags & VOLUME_FLAG_ONLINE)) {
                Fail(CHECK_REPLIES, "QUERY_VOLUME of a volume in service: " + StatusText(query.Status) + ", size " +
                                        std::to_string(info.VolumeSize) + " of " + std::to_string(volume->Size));
            }
        }
        // Every volume goes; then nothing of them may be left.
        for (const VolumePtr& volume : volumes) {
            if (volume->Unmounted) continue;
            // A doubtful volume may be gone already, or offline: a forced unmount ends it either way.
            const bool doubtful = volume->Doubtful;
            // Doubtful volumes always get a forced unmount; the others get a random force and a
            // random second flag.
            uint8_t force = doubtful ? 1 : (uint8_t)m_Random.Below(2);
            UnmountRequest request{volume->Handle, force, (uint8_t)m_Random.Below(2)};
            auto send = [&] {
                m_Log.Begin(CALLER_ADMIN, "control", "UNMOUNT (checkpoint)", IOCTL_MEMV_UNMOUNT, &request,
                            sizeof(request), 0);
                Answer answer = DeviceControl(admin.Control, IOCTL_MEMV_UNMOUNT, &request, sizeof(request), nullptr, 0);
                m_Log.End(answer.Status, answer.Information);
                return answer;
            };
            Answer unmount = send();
            // A timed save that flushes the file system holds the volume open meanwhile: a plain unmount that
            // meets one is refused, a forced one goes through it.
            if (!force && volume->AutosaveSet && unmount.Status != STATUS_SUCCESS) {
                request.Force = 1;
                unmount = send();
            }
            // A doubtful volume may answer STATUS_INVALID_HANDLE, since it may already be gone.
            if (unmount.Status != STATUS_SUCCESS && !(doubtful && unmount.Status == STATUS_INVALID_HANDLE))
                Fail(CHECK_REPLIES,
                     "an administrator's unmount of an unused volume answered " + StatusText(unmount.Status));
            // A disk with a letter goes once its letter does.
            if (volume->Letter && NT_SUCCESS(unmount.Status)) {
                Answer removed = RemoveLetters(admin, volume->Handle);
                if (!NT_SUCCESS(removed.Status) && !doubtful && !volume->LettersTouched)
                    Fail(CHECK_REPLIES,
                         "removing the letter of an unmounted disk answered " + StatusText(removed.Status));
            }
            // The volume is marked unmounted whatever the answer, so TakeUnmounted drops it from
            // the model.
            volume->Unmounted = true;
        }
        // A destruction, or a timed save of a volume just unmounted, may still be under way: it lets go of its
        // pages and blocks when it ends.
        std::string left;
        // Makes up to 60 passes until the listing is empty, no RAM pages are allocated and the
        // engine's pool blocks match the baseline.
        for (int pass = 0; pass < 60; pass++) {
            listed = ListVolumes(admin.Control, &status);
            left = LeftBehind(EnginePoolBlocks(), m_Shared.PoolBaseline);
            if (listed.empty() && AllocatedPages() == 0 && left.empty()) break;
            FuzzMachine::Settle(1);
        }
        if (!listed.empty()) Fail(CHECK_REPLIES, "volumes are still listed after every one was unmounted");
        if (AllocatedPages() != 0)
            Fail(CHECK_LEAKS, std::to_string(AllocatedPages()) + " RAM pages are left with no volume");
        if (!left.empty()) Fail(CHECK_LEAKS, "pool blocks left with no volume:" + left);
        m_Log.End(0, 0);
    });
    // Runs after the administrator's process work: the model forgets every volume now marked
    // unmounted.
    model.TakeUnmounted();
}

} // namespace memfuzz
