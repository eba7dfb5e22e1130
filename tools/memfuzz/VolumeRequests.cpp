// Requests to the volume devices: opens by their creators and by others, reads and writes at any offset
// and length checked against the model's bytes, device controls and the file system's lock, unlock and
// dismount.
#include "Fuzzer.h"

#include <ntdddisk.h>
#include <ntddstor.h>

#include <algorithm>
#include <cstring>

namespace memfuzz {

namespace {

constexpr size_t kMaxOpensPerCaller = 6;

struct AccessChoice {
    ACCESS_MASK Access;
    const char* Name;
};

const AccessChoice kAccessChoices[] = {
    {GENERIC_READ, "GENERIC_READ"},
    {GENERIC_READ | GENERIC_WRITE, "GENERIC_READ|GENERIC_WRITE"},
    {FILE_READ_ATTRIBUTES, "FILE_READ_ATTRIBUTES"},
    {FILE_READ_DATA, "FILE_READ_DATA"},
    {FILE_READ_DATA | FILE_WRITE_DATA, "FILE_READ_DATA|FILE_WRITE_DATA"},
    {GENERIC_WRITE, "GENERIC_WRITE"},
};

// Rights an open may ask without a file system being mounted: such an open goes to the volume device itself.
constexpr ACCESS_MASK kDirectOpenAccess =
    SYNCHRONIZE | FILE_READ_ATTRIBUTES | READ_CONTROL | ACCESS_SYSTEM_SECURITY | WRITE_OWNER | WRITE_DAC;

bool CanRead(ACCESS_MASK access) { return (access & (GENERIC_READ | FILE_READ_DATA)) != 0; }
bool CanWrite(ACCESS_MASK access) { return (access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0; }

// A handle that went through the file system on the volume is answered by it once it was dismounted
// (by a request, by an unmount's lock and dismount, or when its last other open went): that answer is the
// file system's, not the engine's.
bool FileSystemAnswered(const Answer& answer) { return answer.Status == STATUS_VOLUME_DISMOUNTED; }

// A read or write turned away by a save that may have run meanwhile: one of the volume's own (asked for, or
// its autosave), or one of any volume at all that could have reached it.
bool SaveAnswered(const Answer& answer, const ModelVolume& volume, const VolumeModel& model,
                  const VolumeModel::SaveWindow& window) {
    return answer.Status == STATUS_FILE_LOCK_CONFLICT && (volume.SavesPossible || !model.Quiet(window));
}

std::string NarrowAscii(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow += c < 0x80 ? (char)c : '?';
    return narrow;
}

} // namespace

void FuzzThread::OpenVolume(Caller& caller) {
    const int who = caller.Process->Caller();
    if (caller.Opens.size() >= kMaxOpensPerCaller) CloseOne(caller);
    VolumePtr volume = m_Shared.Model.Pick(m_Random, m_Random.Chance(90));
    if (!volume || volume->Device.empty()) return;
    const AccessChoice& access = kAccessChoices[m_Random.Below(std::size(kAccessChoices))];
    // The volume's own name mostly; else a name below it, a near miss, or another device.
    std::u16string path = volume->Device;
    const int kind = m_Random.Weighted({85, 5, 5, 5});
    switch (kind) {
    case 0: break;
    case 1: path += u"\\file.txt"; break;
    case 2: path.back() = (char16_t)(u'0' + m_Random.Below(10)); break;
    default: path = u"\\Device\\HarddiskVolume" + std::u16string(1, (char16_t)(u'1' + m_Random.Below(9))); break;
    }
    const bool ownName = path == volume->Device;
    // The volume the open reaches: this one by its name or a name below it; by a near miss, the volume of
    // the model whose name it is. A name no volume of the model has is a stray open.
    VolumePtr reached = volume;
    if (kind >= 2 && !ownName) {
        reached = nullptr;
        for (const VolumePtr& each : m_Shared.Model.All()) {
            if (each->Device == path) reached = each;
        }
    }

    uint64_t changesBefore = volume->Changes;
    uint64_t closesBefore = m_Shared.Model.UseOf(*volume).Closes;
    bool liveBefore = volume->Live();
    const ModelVolume::GiveWindow gives = volume->OpenGiveWindow();
    // Counted as open on what it reaches while it is under way, as an unmount of that volume sees it.
    if (reached) {
        reached->Opens++;
        reached->OpenAttempts++;
    } else {
        m_Shared.Model.BeginStrayOpen();
    }
    HANDLE handle = nullptr;
    m_Log.Begin(who, "open", NarrowAscii(path) + " for " + access.Name, 0, nullptr, 0, 0);
    Answer answer = OpenByName(path, access.Access, &handle);
    m_Log.End(answer.Status, answer.Information);
    m_Requests++;
    bool stable = liveBefore && volume->Live() && volume->Changes == changesBefore && !volume->FileSystemTouched;
    // The RAW file system leaves a volume when its last open closes; an open on its way to that volume
    // meanwhile meets it dismounted. Only a close of another handle can have done that, or the engine's own
    // open and close of the volume when a save flushes its file system.
    if (answer.Status == STATUS_VOLUME_DISMOUNTED &&
        (m_Shared.Model.UseOf(*volume).Closes != closesBefore || volume->SavesPossible))
        stable = false;
    if (NT_SUCCESS(answer.Status) && ownName) {
        caller.Opens.push_back({volume, handle, access.Access});
    } else {
        const bool closed = NT_SUCCESS(answer.Status);
        if (closed) CloseHandle(handle);
        if (reached) {
            if (closed) reached->Closes++;
            reached->Opens--;
        } else {
            m_Shared.Model.EndStrayOpen(closed);
        }
    }
    if (!stable || !ownName) return;
    int action = (access.Access & ~kDirectOpenAccess) ? ACTION_OPEN_VOLUME : ACTION_OPEN_DIRECT;
    bool allowed = Allowed(action, who, volume->Creator, volume->AllUsers);
    if (allowed && answer.Status != STATUS_SUCCESS) {
        Fail(CHECK_ACCESS, std::string(CallerName(who)) + " may open " + CallerName(volume->Creator) +
                               "'s volume for " + access.Name + ", but it answered " + StatusText(answer.Status));
    }
    // A global letter given meanwhile lets every user-mode open pass.
    if (!allowed && NT_SUCCESS(answer.Status) && !volume->MetGive(gives)) {
        Fail(CHECK_ACCESS, std::string(CallerName(who)) + " opened " + CallerName(volume->Creator) +
                               "'s volume (not for all users) for " + access.Name);
    }
}

void FuzzThread::CloseOne(Caller& caller) {
    if (caller.Opens.empty()) return;
    // Handles of volumes that went are closed first, so that the volume can be destroyed.
    size_t index = m_Random.Below(caller.Opens.size());
    for (size_t i = 0; i < caller.Opens.size(); i++) {
        if (caller.Opens[i].Volume->Unmounted) index = i;
    }
    OpenHandle open = caller.Opens[index];
    caller.Opens.erase(caller.Opens.begin() + (long)index);
    m_Log.Begin(caller.Process->Caller(), "close", NarrowAscii(open.Volume->Device), 0, nullptr, 0, 0);
    CloseHandle(open.Handle);
    m_Log.End(0, 0);
    open.Volume->Closes++;
    open.Volume->Opens--;
}

// Offsets and lengths: aligned and not, inside, across the end, at it and beyond.
static void PickRange(Random& random, uint64_t size, uint64_t* offset, uint32_t* length) {
    static const uint32_t kLengths[] = {0, 1, 511, 512, 513, 4096, 65536, 131072};
    *length = random.Chance(50)
                  ? kLengths[random.Below(std::size(kLengths))]
                  : (uint32_t)(random.Chance(50) ? random.Between(1, 64) * kSector : random.Between(1, 20000));
    switch (random.Weighted({50, 20, 15, 5, 5, 5})) {
    case 0: *offset = random.Below(size / kSector) * kSector; break;
    case 1: *offset = random.Below(size); break;
    case 2: *offset = size > *length ? size - *length + random.Below(2 * kSector) : 0; break;
    case 3: *offset = size; break;
    case 4: *offset = size + random.Between(1, 1 << 20); break;
    default: *offset = (1ull << 62) + random.Below(1 << 20); break;
    }
}

void FuzzThread::ReadVolume(Caller& caller) {
    if (caller.Opens.empty()) return OpenVolume(caller);
    OpenHandle& open = caller.Opens[m_Random.Below(caller.Opens.size())];
    ModelVolume& volume = *open.Volume;
    uint64_t offset;
    uint32_t length;
    PickRange(m_Random, volume.Size, &offset, &length);
    const uint8_t pattern = (uint8_t)(0x50 | (m_Random.Next() & 0x0F));
    std::vector<uint8_t> buffer(length + kGuardBytes, pattern);

    std::lock_guard<std::mutex> io(volume.Io);
    uint64_t changesBefore = volume.Changes;
    bool liveBefore = volume.Live();
    const VolumeModel::SaveWindow saveWindow = m_Shared.Model.OpenSaveWindow();
    m_Log.Begin(caller.Process->Caller(), "read", NarrowAscii(volume.Device), 0, nullptr, length, 0, offset);
    Answer answer = ReadAt(open.Handle, offset, buffer.data(), length);
    m_Log.End(answer.Status, answer.Information);
    m_Requests++;
    bool stable = liveBefore && volume.Live() && volume.Changes == changesBefore && !FileSystemAnswered(answer) &&
                  !SaveAnswered(answer, volume, m_Shared.Model, saveWindow);
    if (answer.Information > length) Fail(CHECK_BUFFERS, "a read returned more bytes than asked");
    uint64_t returned = NT_SUCCESS(answer.Status) ? std::min<uint64_t>(answer.Information, length) : 0;
    for (size_t i = returned; i < buffer.size(); i++) {
        if (buffer[i] != pattern) {
            Fail(CHECK_BUFFERS, "read buffer byte " + std::to_string(i) + " beyond the " + std::to_string(returned) +
                                    " bytes returned changed");
        }
    }
    if (NT_SUCCESS(answer.Status) && returned) {
        if (offset >= volume.Size || returned > volume.Size - offset) {
            Fail(CHECK_DATA, "a read returned bytes beyond the end of the volume");
        }
        // Every byte returned must be the model's; bytes not known yet become known.
        for (uint64_t i = 0; i < returned; i++) {
            uint64_t at = offset + i;
            size_t sector = (size_t)(at / kSector);
            if (sector >= volume.Known.size()) break;
            if (volume.Known[sector] && volume.Bytes[at] != buffer[i]) {
                Fail(CHECK_DATA, "byte " + std::to_string(at) + " reads " + std::to_string(buffer[i]) + ", " +
                                     std::to_string(volume.Bytes[at]) + " was written there");
            }
        }
        // Whole sectors read become known.
        for (uint64_t at = (offset + kSector - 1) / kSector * kSector; at + kSector <= offset + returned;
             at += kSector) {
            size_t sector = (size_t)(at / kSector);
            if (sector < volume.Known.size() && !volume.Known[sector]) {
                std::memcpy(volume.Bytes.data() + at, buffer.data() + (at - offset), kSector);
                volume.Known[sector] = true;
            }
        }
    }
    if (!stable) return;
    if (!CanRead(open.Access)) {
        if (answer.Status != STATUS_ACCESS_DENIED)
            Fail(CHECK_ACCESS, "a read through a handle without read access answered " + StatusText(answer.Status));
        return;
    }
    if (length == 0) return;
    // An image volume's file reads in whole sectors: an unaligned request may be refused as the caller's
    // error; if it is served, it is served as any other.
    if (volume.Image && (offset % kSector || length % kSector) && answer.Status == STATUS_INVALID_PARAMETER) return;
    if (offset >= volume.Size) {
        if (answer.Status != STATUS_END_OF_FILE)
            Fail(CHECK_DATA, "a read at or beyond the end answered " + StatusText(answer.Status));
    } else if (length > volume.Size - offset) {
        // Across the end: RAM and image volumes alike cut the read short at the end.
        if (answer.Status != STATUS_SUCCESS || answer.Information != volume.Size - offset)
            Fail(CHECK_DATA, std::string("a read across the end of ") + (volume.Image ? "an image" : "a RAM") +
                                 " volume answered " + StatusText(answer.Status) + " with " +
                                 std::to_string(answer.Information) + " bytes, not the " +
                                 std::to_string(volume.Size - offset) + " left");
    } else if (answer.Status != STATUS_SUCCESS || answer.Information != length) {
        Fail(CHECK_DATA, "a read inside the volume answered " + StatusText(answer.Status) + " with " +
                             std::to_string(answer.Information) + " of " + std::to_string(length) + " bytes");
    }
}

void FuzzThread::WriteVolume(Caller& caller) {
    if (caller.Opens.empty()) return OpenVolume(caller);
    OpenHandle& open = caller.Opens[m_Random.Below(caller.Opens.size())];
    ModelVolume& volume = *open.Volume;
    uint64_t offset;
    uint32_t length;
    PickRange(m_Random, volume.Size, &offset, &length);
    std::vector<uint8_t> data(length);
    // Runs of one byte and random bytes, so that a lost or shifted byte shows.
    if (m_Random.Chance(50)) {
        m_Random.Fill(data.data(), data.size());
    } else {
        std::fill(data.begin(), data.end(), (uint8_t)m_Random.Next());
        for (size_t i = 0; i < data.size(); i += 97) data[i] = (uint8_t)i;
    }
    std::vector<uint8_t> copy = data;

    std::lock_guard<std::mutex> io(volume.Io);
    uint64_t changesBefore = volume.Changes;
    bool liveBefore = volume.Live();
    const VolumeModel::SaveWindow saveWindow = m_Shared.Model.OpenSaveWindow();
    m_Log.Begin(caller.Process->Caller(), "write", NarrowAscii(volume.Device), 0, data.data(), length, 0, offset);
    Answer answer = WriteAt(open.Handle, offset, data.data(), length);
    m_Log.End(answer.Status, answer.Information);
    m_Requests++;
    bool stable = liveBefore && volume.Live() && volume.Changes == changesBefore && !FileSystemAnswered(answer) &&
                  !SaveAnswered(answer, volume, m_Shared.Model, saveWindow);
    if (data != copy) Fail(CHECK_BUFFERS, "a write changed the caller's buffer");
    if (answer.Information > length) Fail(CHECK_BUFFERS, "a write reported more bytes than given");

    if (NT_SUCCESS(answer.Status) && answer.Information) {
        if (offset >= volume.Size || answer.Information > volume.Size - offset)
            Fail(CHECK_DATA, "a write reported bytes beyond the end of the volume");
        if (volume.ReadOnly) Fail(CHECK_DATA, "a write to a read-only volume succeeded");
        // Only the bytes of a volume the model keeps them for, within them.
        if (offset <= volume.Bytes.size() && answer.Information <= volume.Bytes.size() - offset) {
            std::memcpy(volume.Bytes.data() + offset, data.data(), (size_t)answer.Information);
            // Sectors written whole become known; a partly written sector keeps its state.
            for (uint64_t at = offset; at < offset + answer.Information; at++) {
                size_t sector = (size_t)(at / kSector);
                if (at % kSector == 0 && at + kSector <= offset + answer.Information) volume.Known[sector] = true;
            }
        }
    }
    if (!stable) return;
    if (!CanWrite(open.Access)) {
        if (answer.Status != STATUS_ACCESS_DENIED)
            Fail(CHECK_ACCESS, "a write through a handle without write access answered " + StatusText(answer.Status));
        return;
    }
    if (length == 0) return;
    if (volume.Image && (offset % kSector || length % kSector) && answer.Status == STATUS_INVALID_PARAMETER) return;
    if (volume.ReadOnly) {
        if (answer.Status != STATUS_MEDIA_WRITE_PROTECTED)
            Fail(CHECK_DATA, "a write to a read-only volume answered " + StatusText(answer.Status));
    } else if (offset >= volume.Size) {
        if (answer.Status != STATUS_END_OF_FILE)
            Fail(CHECK_DATA, "a write at or beyond the end answered " + StatusText(answer.Status));
    } else if (length > volume.Size - offset) {
        if (answer.Status != STATUS_END_OF_FILE &&
            !(answer.Status == STATUS_SUCCESS && answer.Information == volume.Size - offset))
            Fail(CHECK_DATA, "a write across the end answered " + StatusText(answer.Status));
    } else if (answer.Status != STATUS_SUCCESS || answer.Information != length) {
        Fail(CHECK_DATA, "a write inside the volume answered " + StatusText(answer.Status) + " with " +
                             std::to_string(answer.Information) + " of " + std::to_string(length) + " bytes");
    }
}

void FuzzThread::VolumeDeviceControl(Caller& caller) {
    if (caller.Opens.empty()) return OpenVolume(caller);
    OpenHandle& open = caller.Opens[m_Random.Below(caller.Opens.size())];
    ModelVolume& volume = *open.Volume;
    const auto& controls = VolumeControls();
    const VolumeControl& control = controls[m_Random.Below(controls.size())];
    std::vector<uint8_t> input(m_Random.Chance(50) ? 0 : m_Random.Below(64));
    m_Random.Fill(input.data(), input.size());
    if (control.Code == IOCTL_STORAGE_QUERY_PROPERTY && m_Random.Chance(80)) {
        static const uint32_t kIds[] = {0, 7, 11, 55, 1000};
        input.assign(12, 0);
        uint32_t id = kIds[m_Random.Below(std::size(kIds))];
        std::memcpy(input.data(), &id, 4);
    }
    uint32_t output = m_Random.Weighted({50, 15, 15, 20}) == 0 ? control.OutputLength : 0;
    if (m_Random.Chance(30)) output = control.OutputLength ? control.OutputLength - 1 : 1;
    if (m_Random.Chance(15)) output = (uint32_t)m_Random.Below(300);

    uint64_t changesBefore = volume.Changes;
    bool liveBefore = volume.Live();
    std::vector<uint8_t> reply;
    Answer answer = SendControl(caller, open.Handle, control.Code,
                                std::string(control.Name) + " on " + NarrowAscii(volume.Device), input, output, &reply);
    bool stable = liveBefore && volume.Live() && volume.Changes == changesBefore && !FileSystemAnswered(answer);
    if (!stable) return;
    ACCESS_MASK needed = RequiredAccess(control.Code);
    if (((needed & FILE_READ_DATA) && !CanRead(open.Access)) ||
        ((needed & FILE_WRITE_DATA) && !CanWrite(open.Access))) {
        if (answer.Status != STATUS_ACCESS_DENIED)
            Fail(CHECK_ACCESS, std::string(control.Name) + " needs more access than the handle has, yet answered " +
                                   StatusText(answer.Status));
        return;
    }
    VolumeFacts facts{volume.Size, volume.ReadOnly, (uint32_t)volume.Device.size() * 2};
    std::optional<VolumeControlAnswer> expected = control.Expected(facts, input.data(), (uint32_t)input.size(), output);
    if (!expected) return;
    if (answer.Status != expected->Status || answer.Information != expected->Information) {
        Fail(CHECK_REPLIES, std::string(control.Name) + " answered " + StatusText(answer.Status) + " with " +
                                std::to_string(answer.Information) + " bytes, expected " +
                                StatusText(expected->Status) + " with " + std::to_string(expected->Information));
    }
    if (control.Code == IOCTL_DISK_GET_LENGTH_INFO && answer.Status == STATUS_SUCCESS) {
        uint64_t reported;
        std::memcpy(&reported, reply.data(), 8);
        if (reported != volume.Size) Fail(CHECK_REPLIES, "DISK_GET_LENGTH_INFO is not the volume's size");
    }
}

void FuzzThread::VolumeFsControl(Caller& caller) {
    if (caller.Opens.empty()) return OpenVolume(caller);
    OpenHandle& open = caller.Opens[m_Random.Below(caller.Opens.size())];
    struct Code {
        uint32_t Value;
        const char* Name;
    };
    static const Code kCodes[] = {{FSCTL_LOCK_VOLUME, "FSCTL_LOCK_VOLUME"},
                                  {FSCTL_UNLOCK_VOLUME, "FSCTL_UNLOCK_VOLUME"},
                                  {FSCTL_DISMOUNT_VOLUME, "FSCTL_DISMOUNT_VOLUME"},
                                  {FSCTL_IS_VOLUME_MOUNTED, "FSCTL_IS_VOLUME_MOUNTED"}};
    const Code& code = kCodes[m_Random.Below(std::size(kCodes))];
    if (code.Value == FSCTL_LOCK_VOLUME || code.Value == FSCTL_DISMOUNT_VOLUME) open.Volume->FileSystemTouched = true;
    std::vector<uint8_t> input(m_Random.Chance(80) ? 0 : m_Random.Below(16));
    m_Random.Fill(input.data(), input.size());
    // The file system's answers are its own; the buffer rules are checked.
    SendControl(caller, open.Handle, code.Value, std::string(code.Name) + " on " + NarrowAscii(open.Volume->Device),
                input, m_Random.Chance(80) ? 0 : 8, nullptr, true);
}

} // namespace memfuzz
