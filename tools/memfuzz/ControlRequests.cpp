// Requests to the engine's control device: valid ones built as the control library builds them, the same
// mutated, and random ones; each answer checked against the protocol's shape rules, the access table and
// the model.
#include "Fuzzer.h"

#include <sim/Process.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>

namespace memfuzz {

namespace {

template <typename Record>
std::vector<uint8_t> Bytes(const Record& record) {
    std::vector<uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

void Append(std::vector<uint8_t>& bytes, const void* data, size_t length) {
    bytes.insert(bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}

void AppendPath(std::vector<uint8_t>& bytes, const std::u16string& path) {
    Append(bytes, path.data(), path.size() * 2);
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void Put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
    if (offset + 2 <= bytes.size()) std::memcpy(bytes.data() + offset, &value, 2);
}

// Where each request keeps its 16-bit length fields, for the mutations that break them.
struct LengthFields {
    uint32_t Code;
    std::vector<uint16_t> Offsets;
};

const LengthFields kLengthFields[] = {
    {IOCTL_MEMV_CREATE_IMAGE, {14, 16}},         {IOCTL_MEMV_MOUNT_IMAGE, {4}},
    {IOCTL_MEMV_CREATE_MEMORY_VOLUME, {24, 26}}, {IOCTL_MEMV_SAVE_IMAGE, {12}},
    {IOCTL_MEMV_ADD_AUTO_VOLUME, {26, 28, 30}},  {IOCTL_MEMV_FORMAT_VOLUME, {16}},
};

const char* const kLabels[] = {"", "RAMDISK", "A", "LABEL-TOO-LONG-FOR-FAT", "\xff\xfe"};

// Stored disks are all made for one letter, of a size that tells their label; a mutation may change the
// letter, and the engine keeps a disk per letter, upper-cased.
constexpr uint16_t kStoredLetter = u'R';
constexpr uint32_t kStoredListingRoom = 4096;
uint64_t StoredSizeOf(const std::string& label) {
    for (size_t i = 0; i < std::size(kLabels); i++)
        if (label == kLabels[i]) return (i + 1) << 20;
    return 0;
}

uint16_t UpperLetter(uint16_t letter) { return letter >= u'a' && letter <= u'z' ? letter - (u'a' - u'A') : letter; }

// Whether a mutated store request carried this letter, size and label bytes.
bool MutatedStoreWrote(MutatedStores& stores, uint16_t letter, uint64_t size, const std::string& label) {
    std::lock_guard<std::mutex> guard(stores.Lock);
    for (const std::vector<uint8_t>& request : stores.Requests) {
        uint16_t carriedLetter;
        uint64_t carried;
        if (request.size() < offsetof(AutoVolumeRecord, VolumeSize) + sizeof(carried)) continue;
        std::memcpy(&carriedLetter, request.data() + offsetof(AutoVolumeRecord, DriveLetter), sizeof(carriedLetter));
        std::memcpy(&carried, request.data() + offsetof(AutoVolumeRecord, VolumeSize), sizeof(carried));
        auto same = [](uint8_t byte, char c) { return byte == (uint8_t)c; };
        if (UpperLetter(carriedLetter) == letter && carried == size &&
            std::search(request.begin(), request.end(), label.begin(), label.end(), same) != request.end())
            return true;
    }
    return false;
}

// Empty when the listing is a count and whole records, at most one of each letter, each of the stored letter
// and of a size that tells its label, or as a mutated store request carried them.
std::string StoredListingFault(const std::vector<uint8_t>& reply, uint64_t length, MutatedStores& stores) {
    if (length < 4 || length > reply.size()) return "a listing of " + std::to_string(length) + " bytes";
    uint32_t count;
    std::memcpy(&count, reply.data(), 4);
    if (count > 26) return std::to_string(count) + " stored disks";
    std::set<uint16_t> letters;
    size_t at = 4;
    for (uint32_t i = 0; i < count; i++) {
        AutoVolumeRecord record;
        if (length - at < sizeof(record)) return "a record cut short";
        std::memcpy(&record, reply.data() + at, sizeof(record));
        at += sizeof(record);
        if (length - at < record.LabelLength) return "a label cut short";
        const std::string letter(1, (char)record.DriveLetter);
        if (!letters.insert(record.DriveLetter).second) return "two stored disks of letter " + letter;
        std::string label(reinterpret_cast<const char*>(reply.data() + at), record.LabelLength);
        const bool planned = record.DriveLetter == kStoredLetter && record.VolumeSize == StoredSizeOf(label);
        if (!planned && !MutatedStoreWrote(stores, record.DriveLetter, record.VolumeSize, label))
            return "a record no request wrote: letter " + letter + ", size " + std::to_string(record.VolumeSize) +
                   " with label '" + label + "'";
        at += record.LabelLength + record.PathLength + record.FoldersLength;
    }
    return at == length ? "" : "bytes after the records";
}

// A request that rewrites the volume (a format): the file system on it is locked and dismounted, and every
// byte is unknown until read again.
void ForgetVolumeBytes(ModelVolume& volume) {
    volume.FileSystemTouched = true;
    std::lock_guard<std::mutex> guard(volume.Io);
    volume.Known.assign(volume.Known.size(), false);
}

} // namespace

// Paths of image files: the caller's own folder, another user's, bad and foreign ones.
static std::u16string ImagePath(Random& random, int caller, uint64_t serial) {
    const char* owner = CallerName(random.Chance(70) ? caller : (int)random.Below(CALLER_COUNT));
    switch (random.Below(8)) {
    case 0: return u"\\??\\C:\\Users\\" + Wide(owner) + u"\\images\\missing.img";
    case 1: return u"\\??\\Z:\\nowhere.img";
    case 2: return u"\\Device\\QuillbarrowVolume\\x";
    case 3: return u"C:\\relative.img";
    case 4: return u"\\??\\C:\\Windows\\System32\\drivers\\x.img";
    default: return u"\\??\\C:\\Users\\" + Wide(owner) + u"\\images\\f" + Wide(std::to_string(serial % 4)) + u".img";
    }
}

void FuzzThread::ControlRequest(Caller& caller) {
    const int who = caller.Process->Caller();
    const auto& codes = ControlCodes();
    uint32_t code;
    switch (m_Random.Weighted({85, 10, 5})) {
    case 0: code = codes[m_Random.Below(codes.size())].Code; break;
    case 1: {
        // Near the engine's codes: just outside the range, other methods and access bits.
        static const uint32_t kNear[] = {MEMV_CONTROL_CODE(0x800),
                                         MEMV_CONTROL_CODE(0x813),
                                         MEMV_CONTROL_CODE(0xFFF),
                                         IOCTL_MEMV_QUERY_VOLUME | 1,
                                         IOCTL_MEMV_UNMOUNT | 3,
                                         IOCTL_MEMV_GET_VOLUMES | (1u << 14),
                                         0x00070000u};
        code = kNear[m_Random.Below(std::size(kNear))];
        break;
    }
    default: code = (uint32_t)m_Random.Next() & ~3u; break; // buffered, so the buffer rules are checked
    }
    const ControlCode* info = FindControlCode(code);

    // The volume the request names, when it names one.
    VolumePtr volume;
    uint64_t handle = 0;
    if (info && info->HandleOffset >= 0) {
        volume = m_Random.Chance(80) ? m_Shared.Model.Pick(m_Random, m_Random.Chance(85)) : nullptr;
        handle = volume ? volume->Handle : RandomHandle();
        if (volume && m_Random.Chance(3)) {
            handle = RandomHandle();
            volume = nullptr;
        }
    }

    // A valid request of the code.
    std::vector<uint8_t> input;
    uint32_t output = 0;
    std::string label = kLabels[m_Random.Below(std::size(kLabels))];
    uint32_t linkKind = 0;
    VolumePtr formatted; // a format holds an open of the volume while it runs
    switch (code) {
    case IOCTL_MEMV_CREATE_IMAGE: {
        std::u16string path = ImagePath(m_Random, who, m_Images++);
        uint32_t fs = (uint32_t)m_Random.Below(5);
        CreateImageRequest request{(uint8_t)m_Random.Between(1, 2), m_Random.Between(1, 16) * 64 * 1024,
                                   (uint8_t)m_Random.Below(2),      fs,
                                   (uint16_t)label.size(),          (uint16_t)(path.size() * 2)};
        input = Bytes(request);
        AppendPath(input, path);
        Append(input, label.data(), label.size());
        output = 4;
        break;
    }
    case IOCTL_MEMV_MOUNT_IMAGE: {
        std::u16string path = ImagePath(m_Random, who, m_Random.Below(4));
        uint32_t flags = (uint32_t)(m_Random.Next() & (MEMV_MOUNT_READ_ONLY | MEMV_MOUNT_REMOVABLE));
        input = Bytes(MountImageRequest{flags, (uint16_t)(path.size() * 2)});
        AppendPath(input, path);
        Append(input, "\0\0", 2);
        output = 16;
        break;
    }
    case IOCTL_MEMV_CREATE_MEMORY_VOLUME: {
        if (m_Random.Chance(50) || m_Shared.Model.LiveCount() >= 8) return CreateVolume(caller);
        // Loaded from an image file (the caller's own mostly; its size is the image's), or formatted, most
        // often NTFS with its root compressed; the model learns the volume from the engine's answers.
        CreateVolumeRequest request{m_Random.Between(128, 2048) * kSector, MEMV_MOUNT_MEMORY, 0, 0, 0, 0, 0};
        std::u16string path;
        if (m_Random.Chance(60)) {
            path = ImagePath(m_Random, who, m_Random.Below(4));
            request.MountFlags |=
                (uint32_t)m_Random.Next() & (MEMV_MOUNT_READ_ONLY | MEMV_MOUNT_REMOVABLE | MEMV_MOUNT_ALL_USERS |
                                             MEMV_MOUNT_RELEASE_IMAGE | MEMV_MOUNT_RAW_IMAGE | MEMV_MOUNT_COMPRESS);
            label.clear();
        } else {
            request.FileSystem = m_Random.Chance(60) ? FILE_SYSTEM_NTFS : (uint32_t)m_Random.Between(1, 4);
            request.FormatOptions = m_Random.Chance(70) ? FORMAT_OPTION_COMPRESS : (uint32_t)m_Random.Below(4);
            request.MountFlags |=
                (uint32_t)m_Random.Next() & (MEMV_MOUNT_READ_ONLY | MEMV_MOUNT_REMOVABLE | MEMV_MOUNT_ALL_USERS);
        }
        request.LabelLength = (uint16_t)label.size();
        request.PathLength = (uint16_t)(path.size() * 2);
        input = Bytes(request);
        AppendPath(input, path);
        Append(input, label.data(), label.size());
        Append(input, "\0\0", 2);
        output = 16;
        break;
    }
    case IOCTL_MEMV_UNMOUNT: {
        if (volume && m_Random.Chance(90)) return Unmount(caller, volume, m_Random.Chance(50), m_Random.Chance(50));
        input = Bytes(UnmountRequest{handle, (uint8_t)m_Random.Below(3), (uint8_t)m_Random.Below(3)});
        break;
    }
    case IOCTL_MEMV_SAVE_IMAGE: {
        // Into the volume's own image (one it was loaded from) or another file; of the changed blocks only
        // half the time.
        std::u16string path = m_Random.Chance(50) ? u"" : ImagePath(m_Random, who, 0);
        uint32_t flags = m_Random.Chance(50) ? SAVE_FLAG_CHANGED_BLOCKS : (uint32_t)m_Random.Below(4);
        input = Bytes(SaveImageRequest{handle, flags, (uint16_t)(path.size() * 2)});
        AppendPath(input, path);
        Append(input, "\0\0", 2);
        break;
    }
    case IOCTL_MEMV_GET_DEVICE_NAME:
    case IOCTL_MEMV_GET_IMAGE_PATH:
        input = Bytes(handle);
        output = m_Random.Chance(40) ? 0 : (uint32_t)m_Random.Below(200);
        break;
    case IOCTL_MEMV_QUERY_VOLUME:
        input = Bytes(handle);
        output = 88;
        break;
    case IOCTL_MEMV_REGISTER_NOTIFY: {
        // Never a real thread with a routine: the APC would run at that address. Bad handles only.
        uint64_t thread = m_Random.Chance(50) ? (uint64_t)(uintptr_t)caller.Control : m_Random.Between(1, 0x10000) * 4;
        input = Bytes(NotifyRegistration{thread, m_Random.Chance(50) ? 0 : m_Random.Next() | 1});
        break;
    }
    case IOCTL_MEMV_GET_VOLUMES: output = m_Random.Chance(50) ? 0 : (uint32_t)m_Random.Below(9) * 8; break;
    // Now and then room for every stored disk there can be: the listing is then read whole.
    case IOCTL_MEMV_GET_AUTO_VOLUMES:
        output = m_Random.Chance(30) ? kStoredListingRoom : (m_Random.Chance(50) ? 0 : (uint32_t)m_Random.Below(9) * 8);
        break;
    case IOCTL_MEMV_MANAGE_LETTERS: {
        LinkRequest request{};
        // Below the letters the disk-mode traffic keeps for its disks.
        request.DriveLetter = (uint16_t)('A' + m_Random.Below(16));
        linkKind = (uint32_t)m_Random.Between(1, 4);
        request.LinkKind = linkKind;
        request.VolumeHandle = handle;
        request.Partition = MEMV_ALL_PARTITIONS;
        request.AdditionalLetterCount = (uint8_t)m_Random.Below(3);
        input = Bytes(request);
        break;
    }
    case IOCTL_MEMV_SET_PROPERTIES:
        input = Bytes(PropertiesRequest{handle, (uint32_t)m_Random.Next(), (uint32_t)m_Random.Next()});
        break;
    case IOCTL_MEMV_ADD_AUTO_VOLUME: {
        AutoVolumeRecord record{};
        record.DriveLetter = kStoredLetter;
        record.MountFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_AUTO_DISABLED;
        // The size tells the label, so that a listing shows whether each record was written whole while other
        // threads store and delete the same letter.
        record.VolumeSize = StoredSizeOf(label);
        record.LabelLength = (uint16_t)label.size();
        input = Bytes(record);
        Append(input, label.data(), label.size());
        break;
    }
    case IOCTL_MEMV_DELETE_AUTO_VOLUME: input = Bytes((uint16_t)('A' + m_Random.Below(26))); break;
    case IOCTL_MEMV_FORMAT_VOLUME: {
        // A format locks and dismounts the file system on the volume and rewrites its bytes: they are
        // forgotten before it, once the volume it names is known (a read racing it learns them anew), and
        // again after it.
        // NTFS with its root compressed now and then, as a format asks for it.
        uint32_t fileSystem = m_Random.Chance(25) ? FILE_SYSTEM_NTFS : (uint32_t)m_Random.Below(6);
        uint32_t options = m_Random.Chance(50) ? FORMAT_OPTION_COMPRESS : (uint32_t)m_Random.Below(4);
        FormatRequest request{options, handle, fileSystem, (uint16_t)label.size(), MEMV_ALL_PARTITIONS};
        input = Bytes(request);
        Append(input, label.data(), label.size());
        break;
    }
    case IOCTL_MEMV_SET_FLUSH_STATE:
        input = Bytes(AutoflushRequest{handle, (uint32_t)m_Random.Below(100), (uint32_t)m_Random.Below(4)});
        break;
    default:
        input.resize(m_Random.Below(64));
        m_Random.Fill(input.data(), input.size());
        output = (uint32_t)m_Random.Below(64);
        break;
    }

    // Mutations: lengths, length fields, bytes, the output size.
    bool mutated = m_Random.Chance(40);
    if (mutated) {
        switch (m_Random.Below(5)) {
        case 0: input.resize(input.empty() ? m_Random.Below(4) : m_Random.Below(input.size())); break;
        case 1: {
            size_t extra = m_Random.Between(1, 8);
            for (size_t i = 0; i < extra; i++) input.push_back((uint8_t)m_Random.Next());
            break;
        }
        case 2:
            for (const LengthFields& fields : kLengthFields) {
                if (fields.Code != code) continue;
                uint16_t offset = fields.Offsets[m_Random.Below(fields.Offsets.size())];
                static const uint16_t kValues[] = {0, 1, 3, 0xFFFF, 0x8000};
                uint16_t value = m_Random.Chance(50) ? kValues[m_Random.Below(std::size(kValues))]
                                                     : (uint16_t)(m_Random.Below(64) | 1);
                Put16(input, offset, value);
            }
            break;
        case 3:
            for (int i = 0; i < 3 && !input.empty(); i++)
                input[m_Random.Below(input.size())] ^= (uint8_t)m_Random.Next();
            break;
        default: output = m_Random.Chance(50) ? (uint32_t)m_Random.Below(100) : output + 1; break;
        }
    }

    // A mutation may have changed the handle: the request names what its bytes name. A change of the low
    // half alone is undone: it would name another volume of this engine start (see RandomHandle), perhaps
    // one another thread is making, whose state the model could not follow.
    if (info && info->HandleOffset >= 0 && info->HandleOffset + 8u <= input.size()) {
        uint64_t named;
        std::memcpy(&named, input.data() + info->HandleOffset, 8);
        if (named != handle && (named >> 32) == (handle >> 32)) {
            std::memcpy(input.data() + info->HandleOffset, &handle, 8);
        } else if (named != handle) {
            handle = named;
            volume = nullptr;
        }
    }
    // So does its link kind.
    if (code == IOCTL_MEMV_MANAGE_LETTERS && offsetof(LinkRequest, LinkKind) + 4 <= input.size())
        std::memcpy(&linkKind, input.data() + offsetof(LinkRequest, LinkKind), 4);
    // A random or mutated handle may name a volume of the model by chance (a one-bit change of one volume's
    // handle can be another's): the request is then that volume's, an unmount above all.
    if (!volume && handle && info && info->HandleOffset >= 0) volume = m_Shared.Model.Find(handle);
    if (code == IOCTL_MEMV_UNMOUNT && volume) volume->FileSystemTouched = true;
    // Any letter request but a give may take a disk's letter away; a give that succeeds is taken back at once.
    if (code == IOCTL_MEMV_MANAGE_LETTERS && volume) volume->LettersTouched = true;
    std::optional<GiveInFlight> giving;
    if (code == IOCTL_MEMV_MANAGE_LETTERS && volume && linkKind == LINK_KIND_CREATE) giving.emplace(*volume);
    if (code == IOCTL_MEMV_FORMAT_VOLUME && volume) {
        ForgetVolumeBytes(*volume);
        formatted = volume;
        formatted->Opens++;
        formatted->OpenAttempts++; // the format opens the volume to lock it
        formatted->FormatsInFlight++;
    }
    if (mutated && code == IOCTL_MEMV_ADD_AUTO_VOLUME) {
        std::lock_guard<std::mutex> guard(m_Shared.Stores.Lock);
        m_Shared.Stores.Requests.push_back(input);
    }
    // A create is counted until the model learnt what it made; an unmount as any other of its volume.
    const bool unmounts = volume && code == IOCTL_MEMV_UNMOUNT;
    const bool liveBefore = volume && volume->Live();
    // An unmount accepted while a letter given meanwhile was in force is carried out, or withdrawn, by the
    // letter's take-back on the giving thread.
    const ModelVolume::GiveWindow gives = volume ? volume->OpenGiveWindow() : ModelVolume::GiveWindow{};
    if (unmounts) m_Shared.Model.BeginUnmount(*volume);
    const uint64_t changesBefore = volume ? volume->Changes.load() : 0;
    // The file system on the volume can be locked only through an open of it: a handle's lock request, or a
    // format's own open.
    const bool openBefore = volume && volume->Opens > 0;
    const uint64_t openAttemptsBefore = volume ? volume->OpenAttempts.load() : 0;
    const VolumeModel::SaveWindow saveWindow = m_Shared.Model.OpenSaveWindow();
    std::vector<uint8_t> reply;
    std::string name = info ? info->Name : "foreign code";
    // A save or an autosave setting may reach the volume the handle names now, whichever the request meant.
    const bool saves = code == IOCTL_MEMV_SAVE_IMAGE || code == IOCTL_MEMV_SET_FLUSH_STATE;
    if (saves) {
        if (volume) volume->SavesPossible = true;
        if (volume && code == IOCTL_MEMV_SET_FLUSH_STATE) volume->AutosaveSet = true;
        m_Shared.Model.SavesAsked(handle, code == IOCTL_MEMV_SET_FLUSH_STATE);
    }
    if (code == IOCTL_MEMV_SAVE_IMAGE) m_Shared.Model.BeginSave();
    Answer answer = SendControl(caller, caller.Control, code, name, input, output, &reply);
    if (code == IOCTL_MEMV_SAVE_IMAGE) m_Shared.Model.EndSave();
    if (formatted) {
        formatted->FormatsInFlight--;
        formatted->Opens--;
    }
    bool stable = volume && liveBefore && volume->Changes == changesBefore && !volume->Doubtful;
    if (unmounts) {
        // Whatever the model says of the caller's rights, a volume whose unmount succeeded is gone.
        // A disk with a letter goes once its letter does; when that fails, it stays in service without it.
        bool carriedOut = NT_SUCCESS(answer.Status);
        if (carriedOut && volume->Letter) carriedOut = NT_SUCCESS(RemoveLetters(caller, volume->Handle).Status);
        if (volume->MetGive(gives)) carriedOut = false;
        if (NT_SUCCESS(answer.Status) && !carriedOut) volume->Doubtful = true;
        if (carriedOut && !volume->Unmounted) {
            volume->UnmountedBy = std::string(CallerName(who)) + ", request #" +
                                  std::to_string(m_Log.Current()->Sequence) + " of thread " + std::to_string(m_Index);
            volume->Unmounted = true;
        }
        m_Shared.Model.EndUnmount(*volume);
    } else {
        stable = stable && volume->Live();
    }

    // The shape rules.
    std::optional<NTSTATUS> malformed = MalformedStatus(code, input.data(), (uint32_t)input.size(), output);
    if (malformed) {
        if (NT_SUCCESS(answer.Status)) Fail(CHECK_MALFORMED, "a malformed request succeeded");
        if (answer.Status != *malformed) {
            Fail(CHECK_MALFORMED, "a malformed request answered " + StatusText(answer.Status) + ", the protocol says " +
                                      StatusText(*malformed));
        }
        return;
    }
    if (!info) return;

    // The access table, for requests whose volume (or none) is certain.
    bool handleChecked =
        info->HandleOffset >= 0 && !(code == IOCTL_MEMV_MANAGE_LETTERS && linkKind != LINK_KIND_REMOVE);
    if (info->Action == ACTION_STORED_DISKS) {
        bool allowed = Allowed(ACTION_STORED_DISKS, who, -1, false);
        if (!allowed && answer.Status != STATUS_ACCESS_DENIED)
            Fail(CHECK_ACCESS, "an ordinary user's stored-disk request answered " + StatusText(answer.Status));
        if (allowed && answer.Status == STATUS_ACCESS_DENIED)
            Fail(CHECK_ACCESS, "an administrator's stored-disk request was refused");
        if (!allowed) return;
    }
    if (handleChecked && !volume && handle != 0 && answer.Status == STATUS_SUCCESS) {
        // A random handle may hit a volume by chance only by naming one: it must be a live one of the model
        // (random handles never change the low half of one, which could name a volume being made).
        bool known = false;
        for (const VolumePtr& each : m_Shared.Model.All()) known = known || each->Handle == handle;
        if (!known) Fail(CHECK_REPLIES, "a request with a handle that names no volume succeeded");
    }
    if (handleChecked && handle == 0 && answer.Status != STATUS_INVALID_HANDLE && info->Implemented)
        Fail(CHECK_REPLIES, "handle 0 answered " + StatusText(answer.Status) + ", not STATUS_INVALID_HANDLE");
    // Nor does the handle of a volume that went, whatever volumes were made since.
    if (handleChecked && handle != 0 && !volume && answer.Status != STATUS_INVALID_HANDLE && info->Implemented &&
        m_Shared.Model.Ended(handle))
        Fail(CHECK_REPLIES,
             "the handle of a volume that went answered " + StatusText(answer.Status) + ", not STATUS_INVALID_HANDLE");
    if (handleChecked && stable && info->Action == ACTION_CHANGE_VOLUME) {
        bool allowed = Allowed(ACTION_CHANGE_VOLUME, who, volume->Creator, volume->AllUsers);
        if (!allowed && answer.Status != STATUS_ACCESS_DENIED)
            Fail(CHECK_ACCESS, std::string(CallerName(who)) + " changed " + CallerName(volume->Creator) +
                                   "'s volume: " + StatusText(answer.Status));
        // A save into another file is also refused when the caller may not write that file.
        uint16_t savePath = 0;
        uint32_t saveFlags = 0;
        if (code == IOCTL_MEMV_SAVE_IMAGE && input.size() >= sizeof(SaveImageRequest)) {
            std::memcpy(&savePath, input.data() + offsetof(SaveImageRequest, PathLength), 2);
            std::memcpy(&saveFlags, input.data() + offsetof(SaveImageRequest, SaveFlags), 4);
        }
        // A save that flushes the file system first opens the volume, and a volume locked by a format or a
        // lock request refuses opens with STATUS_ACCESS_DENIED.
        const bool mayBeLocked = openBefore || volume->Opens > 0 || volume->OpenAttempts != openAttemptsBefore;
        const bool flushMetLock = (saveFlags & SAVE_FLAG_FLUSH_FILE_SYSTEM) && mayBeLocked;
        // A plain unmount takes the volume offline under the file system's lock, which another open of the
        // volume refuses with STATUS_ACCESS_DENIED: one of a handle, a format, or a save's flush.
        const bool savesMeanwhile = volume->AutosaveSet || !m_Shared.Model.Quiet(saveWindow);
        const bool unmountMetOpen = code == IOCTL_MEMV_UNMOUNT && (mayBeLocked || savesMeanwhile);
        if (allowed && answer.Status == STATUS_ACCESS_DENIED && !savePath && !flushMetLock && !unmountMetOpen)
            Fail(CHECK_ACCESS, std::string(CallerName(who)) + " was refused a change of " +
                                   CallerName(volume->Creator) + "'s volume");
    }
    if (!info->Implemented) {
        if (answer.Status != STATUS_NOT_IMPLEMENTED)
            Fail(CHECK_REPLIES, "a request not served yet answered " + StatusText(answer.Status));
        return;
    }

    // The replies.
    switch (code) {
    case IOCTL_MEMV_MOUNT_IMAGE:
    case IOCTL_MEMV_CREATE_MEMORY_VOLUME: {
        if (answer.Status != STATUS_SUCCESS || answer.Information != 16)
            Fail(CHECK_REPLIES, "a well-formed mount or create answers success with its MountResult");
        MountResult result;
        std::memcpy(&result, reply.data(), sizeof(result));
        if (result.NtStatus == 0 && result.VolumeHandle) {
            // The flags the request carried, mutations included: they decide who may open the volume.
            const size_t flagsAt = code == IOCTL_MEMV_MOUNT_IMAGE ? offsetof(MountImageRequest, MountFlags)
                                                                  : offsetof(CreateVolumeRequest, MountFlags);
            uint32_t flags = 0;
            if (flagsAt + 4 <= input.size()) std::memcpy(&flags, input.data() + flagsAt, 4);
            uint16_t path = 0;
            const size_t pathAt = offsetof(CreateVolumeRequest, PathLength);
            if (code == IOCTL_MEMV_CREATE_MEMORY_VOLUME && pathAt + 2 <= input.size())
                std::memcpy(&path, input.data() + pathAt, 2);
            LearnVolume(caller, result.VolumeHandle, code == IOCTL_MEMV_MOUNT_IMAGE, flags, path != 0);
        } else if (result.NtStatus == 0 || (result.NtStatus != 0 && result.VolumeHandle != 0)) {
            Fail(CHECK_REPLIES, "a MountResult's handle must be given exactly when NtStatus is 0");
        }
        break;
    }
    case IOCTL_MEMV_QUERY_VOLUME:
    case IOCTL_MEMV_GET_DEVICE_NAME:
    case IOCTL_MEMV_GET_IMAGE_PATH: {
        if (!stable) break;
        if (code == IOCTL_MEMV_QUERY_VOLUME) {
            VolumeInfoReply query;
            std::memcpy(&query, reply.data(), sizeof(query));
            if (answer.Status != STATUS_SUCCESS || answer.Information != 88)
                Fail(CHECK_REPLIES, "QUERY_VOLUME of a volume in service answered " + StatusText(answer.Status));
            bool flagsRight = (query.Flags & 0xFF) == 0 && (query.Flags & VOLUME_FLAG_ONLINE) &&
                              ((query.Flags & VOLUME_FLAG_READ_ONLY) != 0) == volume->ReadOnly &&
                              (volume->Image || ((query.Flags & VOLUME_FLAG_REMOVABLE) != 0) == volume->Removable);
            if (query.VolumeSize != volume->Size || !flagsRight) {
                Fail(CHECK_REPLIES, "QUERY_VOLUME: size " + std::to_string(query.VolumeSize) + " (created " +
                                        std::to_string(volume->Size) + "), flags " + StatusText(query.Flags));
            }
            if (m_Shared.Options.Threads == 1 && query.Properties != volume->Properties)
                Fail(CHECK_REPLIES, "QUERY_VOLUME: Properties are not what SET_PROPERTIES left");
            break;
        }
        // A disk-mode volume has no device of its own: its name is an empty answer.
        if (code == IOCTL_MEMV_GET_DEVICE_NAME && volume->DiskMode) {
            if (answer.Status != STATUS_SUCCESS || answer.Information != 0)
                Fail(CHECK_REPLIES, "GET_DEVICE_NAME of a disk-mode volume: " + StatusText(answer.Status) +
                                        ", information " + std::to_string(answer.Information));
            break;
        }
        uint64_t needed = code == IOCTL_MEMV_GET_DEVICE_NAME ? 2 + volume->Device.size() * 2 : 0;
        // The path's DOS form is the engine's.
        if (code == IOCTL_MEMV_GET_IMAGE_PATH && (volume->Image || volume->FromImage)) break;
        if (output == 0 || output >= needed) {
            if (answer.Status != STATUS_SUCCESS || answer.Information != needed)
                Fail(CHECK_REPLIES, name + " of a volume in service: " + StatusText(answer.Status) + ", information " +
                                        std::to_string(answer.Information) + " of " + std::to_string(needed));
            if (output && needed &&
                std::memcmp(reply.data() + 2, volume->Device.data(), volume->Device.size() * 2) != 0)
                Fail(CHECK_REPLIES, "GET_DEVICE_NAME is not the name the volume was opened by");
        } else if (answer.Status != STATUS_BUFFER_TOO_SMALL) {
            Fail(CHECK_REPLIES, name + " into a short buffer answered " + StatusText(answer.Status));
        }
        break;
    }
    case IOCTL_MEMV_GET_VOLUMES:
        if (answer.Status != STATUS_SUCCESS && answer.Status != STATUS_BUFFER_TOO_SMALL)
            Fail(CHECK_REPLIES, "GET_VOLUMES answered " + StatusText(answer.Status));
        if (answer.Information % 8) Fail(CHECK_REPLIES, "GET_VOLUMES answered a partial handle");
        break;
    case IOCTL_MEMV_SET_PROPERTIES:
        if (stable && answer.Status == STATUS_SUCCESS) {
            PropertiesRequest request;
            std::memcpy(&request, input.data(), sizeof(request));
            volume->Properties = (volume->Properties | request.SetMask) & ~request.ClearMask;
        }
        break;
    case IOCTL_MEMV_REGISTER_NOTIFY: {
        NotifyRegistration request;
        std::memcpy(&request, input.data(), sizeof(request));
        if (request.ApcRoutine && NT_SUCCESS(answer.Status))
            Fail(CHECK_REPLIES, "REGISTER_NOTIFY accepted a handle that is not a thread");
        break;
    }
    case IOCTL_MEMV_FORMAT_VOLUME:
        // The volume's bytes are the formatter's now, or zeros where it failed: known again once read. A
        // mutated handle may have named another volume of the model.
        for (const VolumePtr& each : m_Shared.Model.All()) {
            if (each->Handle == handle) ForgetVolumeBytes(*each);
        }
        break;
    case IOCTL_MEMV_MANAGE_LETTERS:
        // A volume with a letter outlives its unmount until the letter goes, and the model's volumes have
        // none: a letter the engine gave is taken away again at once.
        if (linkKind == LINK_KIND_CREATE && NT_SUCCESS(answer.Status)) {
            LinkRequest removal{};
            removal.LinkKind = LINK_KIND_REMOVE;
            removal.VolumeHandle = handle;
            removal.Partition = MEMV_ALL_PARTITIONS;
            std::vector<uint8_t> bytes(sizeof(removal));
            std::memcpy(bytes.data(), &removal, sizeof(removal));
            std::vector<uint8_t> ignored;
            Answer removed = SendControl(caller, caller.Control, code, name, bytes, 0, &ignored);
            // The take-back carries out an unmount accepted meanwhile, and answers its refusal.
            const bool unmountMet = volume && (!liveBefore || volume->Changes != changesBefore || !volume->Live());
            if (!NT_SUCCESS(removed.Status) && !unmountMet)
                Fail(CHECK_REPLIES, "a letter just given could not be removed: " + StatusText(removed.Status));
        }
        if ((linkKind == 0 || linkKind > LINK_KIND_INVALIDATE_SESSION) &&
            answer.Status != STATUS_INVALID_DEVICE_REQUEST)
            Fail(CHECK_REPLIES, "an unknown link kind answered " + StatusText(answer.Status));
        break;
    case IOCTL_MEMV_ADD_AUTO_VOLUME:
    case IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES:
        // Other threads store and delete the same letter meanwhile: each request is served whole.
        if (!mutated && answer.Status != STATUS_SUCCESS)
            Fail(CHECK_REPLIES, name + " of a well-formed request answered " + StatusText(answer.Status));
        break;
    case IOCTL_MEMV_GET_AUTO_VOLUMES: {
        if (mutated) break;
        const bool room = output == 0 || output == kStoredListingRoom;
        if (room && answer.Status != STATUS_SUCCESS)
            Fail(CHECK_REPLIES, "GET_AUTO_VOLUMES with room answered " + StatusText(answer.Status));
        if (output == kStoredListingRoom && answer.Status == STATUS_SUCCESS) {
            std::string fault = StoredListingFault(reply, answer.Information, m_Shared.Stores);
            if (!fault.empty()) Fail(CHECK_REPLIES, "GET_AUTO_VOLUMES: " + fault);
        }
        break;
    }
    default: break;
    }
}

void FuzzThread::AddVolume(const VolumePtr& volume) {
    VolumePtr earlier = m_Shared.Model.Add(volume);
    // A handle is given once: never to a volume made later, whether the earlier one is in service or gone.
    if (earlier) {
        std::string device(earlier->Device.begin(), earlier->Device.end());
        Fail(CHECK_REPLIES, std::string("a create answered the handle of ") +
                                (earlier->Live() ? "a volume in service, " + device : "a volume that went"));
    }
}

void FuzzThread::LearnVolume(Caller& caller, uint64_t handle, bool image, uint32_t mountFlags, bool loaded) {
    // A volume made by a request whose outcome the fuzzer did not plan: the model learns it as its creator
    // sees it, its bytes unknown until read.
    auto made = std::make_shared<ModelVolume>();
    made->Handle = handle;
    made->Creator = caller.Process->Caller();
    made->Image = image;
    made->FromImage = loaded;
    made->AllUsers = (mountFlags & MEMV_MOUNT_ALL_USERS) != 0;
    VolumeInfoReply query{};
    DeviceControl(caller.Control, IOCTL_MEMV_QUERY_VOLUME, &made->Handle, 8, &query, 88);
    made->Size = query.VolumeSize;
    made->ReadOnly = (query.Flags & VOLUME_FLAG_READ_ONLY) != 0;
    made->Removable = (query.Flags & VOLUME_FLAG_REMOVABLE) != 0;
    made->DiskMode = (query.Flags & VOLUME_FLAG_DISK_MODE) != 0;
    std::vector<uint8_t> nameReply(512);
    Answer named = DeviceControl(caller.Control, IOCTL_MEMV_GET_DEVICE_NAME, &made->Handle, 8, nameReply.data(), 512);
    uint16_t length = 0;
    std::memcpy(&length, nameReply.data(), 2);
    if (named.Status == STATUS_SUCCESS && length <= 510)
        made->Device.assign(reinterpret_cast<const char16_t*>(nameReply.data() + 2), length / 2);
    // Its bytes are modelled up to a size the fuzzer's own requests stay below; beyond it (an image that a
    // mutated request gave whatever size its file can hold) only its answers are checked, not its data.
    if (made->Size <= kModelledBytes) {
        made->Bytes.assign(made->Size, 0);
        made->Known.assign((made->Size + kSector - 1) / kSector, false);
    }
    AddVolume(made);
}

void FuzzThread::CreateVolume(Caller& caller) {
    const int who = caller.Process->Caller();
    // Small volumes mostly; now and then a size that is no whole number of sectors, none, or more than the
    // machine has.
    uint64_t size;
    switch (m_Random.Weighted({85, 5, 3, 3})) {
    case 0: size = m_Random.Between(128, 16384) * kSector; break;
    case 1: size = m_Random.Between(128, 16384) * kSector + m_Random.Between(1, kSector - 1); break;
    case 2: size = 0; break;
    default: size = MachineMemoryBytes() + m_Random.Between(1, 64) * (1ull << 20); break;
    }
    uint32_t flags = MEMV_MOUNT_MEMORY;
    if (m_Random.Chance(15)) flags |= MEMV_MOUNT_READ_ONLY;
    if (m_Random.Chance(20)) flags |= MEMV_MOUNT_REMOVABLE;
    if (m_Random.Chance(30)) flags |= MEMV_MOUNT_ALL_USERS;
    // Disk mode has its own requests (DiskRequests.cpp): its volumes are reached through the bus's disks.
    uint32_t fileSystem = m_Random.Chance(60) ? FILE_SYSTEM_NONE : (uint32_t)m_Random.Between(1, 4);
    if (m_Random.Chance(3)) fileSystem = (uint32_t)m_Random.Between(5, 0xFFFF);
    std::string label = fileSystem ? kLabels[m_Random.Below(std::size(kLabels))] : "";
    // A formatted NTFS volume has its root compressed half the time.
    uint32_t formatOptions = fileSystem == FILE_SYSTEM_NTFS && m_Random.Chance(50) ? FORMAT_OPTION_COMPRESS : 0;
    if (m_Shared.Model.LiveCount() >= 8) size = 0; // enough volumes: this one is refused

    CreateVolumeRequest request{size, flags, 0, fileSystem, formatOptions, (uint16_t)label.size(), 0};
    std::vector<uint8_t> input = Bytes(request);
    Append(input, label.data(), label.size());
    Append(input, "\0\0", 2);
    uint64_t pagesBefore = AllocatedPages();
    std::vector<uint8_t> reply;
    Answer answer =
        SendControl(caller, caller.Control, IOCTL_MEMV_CREATE_MEMORY_VOLUME, "CREATE_MEMORY_VOLUME", input, 16, &reply);
    if (answer.Status != STATUS_SUCCESS || answer.Information != 16)
        return Fail(CHECK_REPLIES, "a well-formed create answers success with its MountResult");
    MountResult result;
    std::memcpy(&result, reply.data(), sizeof(result));
    if ((result.NtStatus == 0) != (result.VolumeHandle != 0))
        return Fail(CHECK_REPLIES, "a MountResult's handle must be given exactly when NtStatus is 0");

    const char* refusal = nullptr;
    if (size == 0) refusal = "a volume of no size";
    if (size % kSector) refusal = "a size that is no whole number of sectors";
    if (size > MachineMemoryBytes()) refusal = "a volume larger than the machine's memory";
    if ((fileSystem & FILE_SYSTEM_CODE_MASK) > FILE_SYSTEM_MAX_CODE) refusal = "an unknown file system";
    if (result.NtStatus != 0) {
        // Housekeeping may free an unmounted volume's pages meanwhile, but nothing else takes any.
        uint64_t pagesAfter = AllocatedPages();
        if (m_Shared.Options.Threads == 1 && pagesAfter > pagesBefore)
            Fail(CHECK_LEAKS, "a refused create left " + std::to_string(pagesAfter - pagesBefore) + " pages");
        return;
    }
    if (refusal) {
        // The model learns the volume before the failure, so that a run that skips the check goes on with it.
        LearnVolume(caller, result.VolumeHandle, false, flags);
        return Fail(CHECK_REPLIES, std::string("the engine created ") + refusal);
    }

    auto made = std::make_shared<ModelVolume>();
    made->Handle = result.VolumeHandle;
    made->Size = size;
    made->Creator = who;
    made->AllUsers = (flags & MEMV_MOUNT_ALL_USERS) != 0;
    made->ReadOnly = (flags & MEMV_MOUNT_READ_ONLY) != 0;
    made->Removable = (flags & MEMV_MOUNT_REMOVABLE) != 0;
    made->FileSystem = fileSystem;
    made->Bytes.assign(size, 0);
    // A new RAM volume reads as zeros; a formatted one holds what its formatter wrote.
    made->Known.assign(size / kSector, fileSystem == FILE_SYSTEM_NONE);

    std::vector<uint8_t> nameReply(512, 0);
    Answer named = DeviceControl(caller.Control, IOCTL_MEMV_GET_DEVICE_NAME, &made->Handle, 8, nameReply.data(), 512);
    uint16_t length = 0;
    std::memcpy(&length, nameReply.data(), 2);
    if (named.Status != STATUS_SUCCESS || length == 0 || length > 510 || named.Information != 2u + length) {
        // No other thread knows the volume yet: nothing can have ended it.
        AddVolume(made);
        return Fail(CHECK_REPLIES, "GET_DEVICE_NAME of a new volume answered " + StatusText(named.Status));
    }
    made->Device.assign(reinterpret_cast<const char16_t*>(nameReply.data() + 2), length / 2);
    AddVolume(made);
    CheckListed(caller, made, true);
}

void FuzzThread::CheckListed(Caller& caller, const VolumePtr& volume, bool expected) {
    // Another thread may unmount the volume as soon as the model has it.
    const bool liveBefore = volume->Live();
    const uint64_t changes = volume->Changes;
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<uint64_t> handles;
    for (int attempt = 0; attempt < 16; attempt++) {
        Answer probe = DeviceControl(caller.Control, IOCTL_MEMV_GET_VOLUMES, nullptr, 0, nullptr, 0);
        status = probe.Status;
        handles.assign(probe.Information / 8, 0);
        if (!NT_SUCCESS(status) || handles.empty()) break;
        Answer list = DeviceControl(caller.Control, IOCTL_MEMV_GET_VOLUMES, nullptr, 0, handles.data(),
                                    (uint32_t)handles.size() * 8);
        status = list.Status;
        if (status == STATUS_BUFFER_TOO_SMALL) continue;
        handles.resize(list.Information / 8);
        break;
    }
    bool listed = std::count(handles.begin(), handles.end(), volume->Handle) != 0;
    if (status != STATUS_SUCCESS) Fail(CHECK_REPLIES, "GET_VOLUMES answered " + StatusText(status));
    const bool stable = liveBefore && volume->Live() && volume->Changes == changes;
    if (stable && listed != expected)
        Fail(CHECK_REPLIES, expected ? "a new volume is not listed by GET_VOLUMES" : "a removed volume is listed");
}

void FuzzThread::Unmount(Caller& caller, const VolumePtr& volume, bool force, bool wipe) {
    const int who = caller.Process->Caller();
    VolumeModel& model = m_Shared.Model;
    bool allowed = Allowed(ACTION_CHANGE_VOLUME, who, volume->Creator, volume->AllUsers);
    bool liveBefore = volume->Live();
    const VolumeModel::Use useBefore = model.UseOf(*volume);
    const int opensBefore = useBefore.Opens;
    const bool formatBefore = volume->FormatsInFlight > 0;
    // A save that flushes the file system holds an open of the volume while it flushes.
    const VolumeModel::SaveWindow saves = model.OpenSaveWindow();
    const ModelVolume::GiveWindow gives = volume->OpenGiveWindow();
    model.BeginUnmount(*volume);
    const uint64_t changes = volume->Changes;
    // An unmount locks and dismounts the file system, even when it then fails.
    volume->FileSystemTouched = true;
    UnmountRequest request{volume->Handle, (uint8_t)force, (uint8_t)wipe};
    Answer answer = SendControl(caller, caller.Control, IOCTL_MEMV_UNMOUNT, "UNMOUNT", Bytes(request), 0, nullptr);
    // A disk with a letter is only taken offline by the unmount: the removal of its letter carries the unmount
    // out, as the managers do it, and its answer is the unmount's. A letter another request may have taken
    // away leaves that answer open; the volume's state is then not known. A removal that could not carry the
    // unmount out took the letter all the same: the disk stays in service without it, and a later unmount
    // goes at once (its removal of the letter may then find the volume gone).
    bool carriedOut = true;
    if (NT_SUCCESS(answer.Status) && volume->Letter) {
        Answer removed = RemoveLetters(caller, volume->Handle);
        if (!volume->LettersTouched) {
            answer = removed;
            if (!NT_SUCCESS(removed.Status)) volume->LettersTouched = true;
        } else {
            // Another letter request may have taken the letter first and carried the unmount out, or failed to.
            volume->Doubtful = true;
            carriedOut = false;
        }
    }
    // An unmount accepted while another thread's letter was in force goes, or stays, with that letter's
    // take-back.
    if (NT_SUCCESS(answer.Status) && volume->MetGive(gives)) {
        volume->Doubtful = true;
        carriedOut = false;
    }
    const VolumeModel::Use useAfter = model.UseOf(*volume);
    const int opensAfter = useAfter.Opens;
    // Another thread's unmount of the volume may have run meanwhile; then this one's answer is either's.
    const bool alone = volume->Changes == changes && !volume->Doubtful;
    if (NT_SUCCESS(answer.Status) && allowed && liveBefore && alone) {
        // An accepted unmount takes the volume offline before it answers (it has no letter links to wait for).
        // The volume may be destroyed at once; no other volume ever has its handle.
        VolumeInfoReply info{};
        Answer query = DeviceControl(caller.Control, IOCTL_MEMV_QUERY_VOLUME, &volume->Handle, 8, &info, 88);
        if (query.Status == STATUS_SUCCESS && (info.Flags & VOLUME_FLAG_ONLINE))
            Fail(CHECK_REPLIES,
                 "an unmount answered success, but the volume is still online (flags " + StatusText(info.Flags) + ")");
    }
    if (NT_SUCCESS(answer.Status) && allowed && carriedOut && !volume->Unmounted) {
        volume->UnmountedBy = std::string(CallerName(who)) + (force ? ", forced" : "") + ", request #" +
                              std::to_string(m_Log.Current()->Sequence) + " of thread " + std::to_string(m_Index) +
                              ", " + StatusText(answer.Status) + ", " + std::to_string(opensBefore) + " handles open";
        volume->Unmounted = true;
    }
    model.EndUnmount(*volume);
    if (!liveBefore) {
        // Gone, or still there offline (a forced unmount goes on with it).
        if (force && answer.Status != STATUS_SUCCESS && answer.Status != STATUS_INVALID_HANDLE && allowed)
            Fail(CHECK_REPLIES, "a second forced unmount answered " + StatusText(answer.Status));
        return;
    }
    if (!allowed) {
        // Refused while the volume is there; after another thread's unmount it may be gone.
        bool refused = answer.Status == STATUS_ACCESS_DENIED || (!alone && answer.Status == STATUS_INVALID_HANDLE);
        if (!refused)
            Fail(CHECK_ACCESS, std::string(CallerName(who)) + " unmounting " + CallerName(volume->Creator) +
                                   "'s volume answered " + StatusText(answer.Status));
        return;
    }
    if (!alone) return;
    if (force && answer.Status != STATUS_SUCCESS) {
        Fail(CHECK_REPLIES, "a forced unmount of a volume in service answered " + StatusText(answer.Status) + " (" +
                                std::to_string(opensBefore) + " handles open)");
    }
    // Without force the unmount first tries the file system's lock (refused: STATUS_INVALID_DEVICE_STATE),
    // then takes the volume offline under the lock again, and a refusal of that is its answer: a handle
    // opened in between, only by an open sent meanwhile, gives the file system's own status.
    // A format under way at the start opens the volume again meanwhile (one begun later counts its open), and
    // so does the flush of a save (asked for meanwhile, or timed, once an autosave was set).
    const bool savesMeanwhile = volume->AutosaveSet || !model.Quiet(saves);
    const bool noOpensMeanwhile = useAfter.OpenAttempts == useBefore.OpenAttempts && !formatBefore && !savesMeanwhile;
    if (!force && opensBefore == 0 && opensAfter == 0 && noOpensMeanwhile && answer.Status != STATUS_SUCCESS)
        Fail(CHECK_REPLIES, "an unmount of an unused volume answered " + StatusText(answer.Status));
    if (!force && noOpensMeanwhile && answer.Status != STATUS_SUCCESS && answer.Status != STATUS_INVALID_DEVICE_STATE)
        Fail(CHECK_REPLIES, "an unmount of a volume in use answered " + StatusText(answer.Status) + " (" +
                                std::to_string(opensBefore) + " handles open before, " + std::to_string(opensAfter) +
                                " after)");
}

} // namespace memfuzz
