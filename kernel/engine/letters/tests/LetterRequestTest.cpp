// Drive letters through IOCTL_MEMV_MANAGE_LETTERS, from user-mode programs of several users and logons: the
// global letters the mount manager makes, the private links of one logon, who may give and drop them, the
// unique ids against an independent computation, and the unmount that the removal of letters carries out.
#include "EventListener.h"
#include "HandlerTestSupport.h"
#include "HexText.h"
#include "IdentityCalls.h"
#include "LetterReport.h"

#include <mountdev.h>
#include <sim/Logon.h>

#include <functional>
#include <map>
#include <optional>

namespace {

using engineclient::DeviceControl;
using engineclient::Narrow;

const sim::UserIdentity kAlice{"alice", false, 2, {0x9001, 0}};
const sim::UserIdentity kAliceElsewhere{"alice", false, 3, {0x9003, 0}};
const sim::UserIdentity kBob{"bob", false, 4, {0x9004, 0}};
const sim::UserIdentity kAdmin{"ann", true, 5, {0x9005, 0}};

uint64_t LogonOf(const sim::UserIdentity& who) { return who.LogonId.LowPart; }

struct LetterAsk {
    uint32_t Kind = LINK_KIND_CREATE;
    char16_t Letter = u'R';
    bool Private = false;
    uint64_t Logon = 0;
    std::u16string Additional;
};

std::vector<uint8_t> LetterInput(uint64_t handle, const LetterAsk& ask) {
    LinkRequest request{};
    request.DriveLetter = ask.Letter;
    request.LogonId = ask.Logon;
    request.SessionLocal = ask.Private ? 1 : 0;
    request.LinkKind = ask.Kind;
    request.VolumeHandle = handle;
    request.Partition = MEMV_ALL_PARTITIONS;
    request.AdditionalLetterCount = (uint8_t)ask.Additional.size();
    for (size_t i = 0; i < ask.Additional.size(); i++) request.AdditionalLetters[i] = ask.Additional[i];
    return Bytes(request);
}

NTSTATUS AskAs(const sim::UserIdentity& who, uint64_t handle, const LetterAsk& ask) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    sim::UserProcess process("letters.exe", who);
    process.Run([&] {
        EngineClient engine;
        status = engine.Send(IOCTL_MEMV_MANAGE_LETTERS, LetterInput(handle, ask));
    });
    return status;
}

NTSTATUS GiveLetter(const sim::UserIdentity& who, uint64_t handle, char16_t letter, bool isPrivate) {
    LetterAsk ask;
    ask.Letter = letter;
    ask.Private = isPrivate;
    ask.Logon = isPrivate ? LogonOf(who) : 0;
    return AskAs(who, handle, ask);
}

NTSTATUS RemoveLetters(const sim::UserIdentity& who, uint64_t handle) {
    LetterAsk ask;
    ask.Kind = LINK_KIND_REMOVE;
    return AskAs(who, handle, ask);
}

VolumeInfoReply QueryAs(const sim::UserIdentity& who, uint64_t handle) {
    VolumeInfoReply info{};
    sim::UserProcess process("query.exe", who);
    process.Run([&] {
        EngineClient engine;
        EXPECT_EQ(engine.Query(handle, &info), STATUS_SUCCESS);
    });
    return info;
}

// What the machine holds, read by the kernel: a link's target ("" when there is no such link) and a value
// of the mount manager's database.
std::u16string LinkTarget(const std::u16string& link) { return engineclient::KernelLinkTarget(link).value_or(u""); }

const std::u16string kMountedDevices = u"\\Registry\\Machine\\System\\MountedDevices";

using engineclient::Hex;

// The database's values: name -> data in hex.
std::map<std::u16string, std::string> MountedDevices() {
    std::map<std::u16string, std::string> values;
    UNICODE_STRING name = Counted(kMountedDevices);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return values;
    std::vector<uint8_t> buffer(4096);
    for (ULONG index = 0;; index++) {
        ULONG length = 0;
        if (!NT_SUCCESS(
                ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer.data(), (ULONG)buffer.size(), &length)))
            break;
        auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
        std::u16string valueName(info->Name, info->NameLength / 2);
        values[valueName] = Hex(buffer.data() + info->DataOffset, info->DataLength);
    }
    ZwClose(key);
    return values;
}

std::optional<std::string> MountedDevicesValue(const std::u16string& name) {
    auto values = MountedDevices();
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// The ids computed by the script with hashlib, independently of the engine's code.
std::map<char, std::string> IndependentIds(const std::string& letters) {
    std::string arguments;
    for (char letter : letters) arguments += std::string(" ") + letter;
    CommandResult run = RunCommand("python3 " + Quote(UNIQUE_ID_SCRIPT) + arguments);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    std::map<char, std::string> ids;
    std::istringstream lines(run.Output);
    std::string letter, id;
    while (lines >> letter >> id) ids[letter[0]] = id;
    return ids;
}

// The id the volume device answers to IOCTL_MOUNTDEV_QUERY_UNIQUE_ID.
std::string AnsweredId(const sim::UserIdentity& who, const std::u16string& device) {
    std::string id;
    sim::UserProcess process("mountdev.exe", who);
    process.Run([&] {
        HANDLE volume = nullptr;
        ASSERT_EQ(OpenDevice(device, FILE_READ_ATTRIBUTES, &volume), STATUS_SUCCESS);
        // The answer's length counts the record's one-byte array as its first byte of id.
        std::vector<uint8_t> answer(sizeof(MOUNTDEV_UNIQUE_ID) - 1 + 64);
        ULONG_PTR returned = 0;
        EXPECT_EQ(DeviceControl(volume, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, answer.data(), (ULONG)answer.size(),
                                &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(answer[0] | (answer[1] << 8), 64);
        id = Hex(answer.data() + 2, 64);
        NtClose(volume);
    });
    return id;
}

std::u16string GlobalLink(char16_t letter) { return std::u16string(u"\\GLOBAL??\\") + letter + u":"; }

std::u16string LogonLink(const sim::UserIdentity& who, char16_t letter) {
    char text[64];
    std::snprintf(text, sizeof(text), "\\Sessions\\0\\DosDevices\\%08X-%08X\\", (unsigned)who.LogonId.HighPart,
                  (unsigned)who.LogonId.LowPart);
    std::string narrow = text;
    return std::u16string(narrow.begin(), narrow.end()) + letter + u":";
}

using Letters = EngineDriverTest;

// A global letter: the mount manager makes "\GLOBAL??\X:" from the database value the engine wrote under the
// volume's unique id, and the id is the one computed with hashlib for that letter, on a RAM volume and on a
// mounted image alike. The same letter on another volume later gives the same id; removal takes the link
// and the value away.
TEST_F(Letters, GlobalLettersCarryTheLettersUniqueId) {
    std::map<char, std::string> expected = IndependentIds("RAZ");
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected['R'].substr(0, 16), "cb23432e4dcfc443");

    ImageShape image;
    sim::UserProcess app("app.exe", kAlice);
    app.Run([&] {
        EngineClient engine;
        uint32_t output = 0;
        EXPECT_EQ(engine.Send(IOCTL_MEMV_CREATE_IMAGE, CreateImageInput(image, ImagePath("letter.img")), &output,
                              sizeof(output)),
                  STATUS_SUCCESS);
    });
    struct Case {
        const char* Name;
        char Letter;
        bool Image;
    };
    const Case cases[] = {{"RAM volume on R", 'R', false},
                          {"image on A", 'A', true},
                          {"RAM volume on Z", 'Z', false},
                          {"another RAM volume on R", 'R', false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        char16_t letter = (char16_t)c.Letter;
        uint64_t handle = 0;
        std::u16string device;
        if (c.Image) {
            app.Run([&] {
                EngineClient engine;
                MountResult result = engine.Mount(IOCTL_MEMV_MOUNT_IMAGE,
                                                  MountImageInput(MEMV_MOUNT_ALL_USERS, ImagePath("letter.img")));
                ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
                handle = result.VolumeHandle;
                EXPECT_EQ(engine.DeviceName(handle, &device), STATUS_SUCCESS);
            });
        } else {
            handle = CreateAs(kAlice, MEMV_MOUNT_ALL_USERS, &device);
        }
        ASSERT_EQ(GiveLetter(kAlice, handle, letter, false), STATUS_SUCCESS);
        EXPECT_EQ(LinkTarget(GlobalLink(letter)), device);
        EXPECT_EQ(MountedDevicesValue(std::u16string(u"\\DosDevices\\") + letter + u":"), expected[c.Letter]);
        EXPECT_EQ(AnsweredId(kAlice, device), expected[c.Letter]);
        VolumeInfoReply info = QueryAs(kAlice, handle);
        EXPECT_EQ(+info.DriveLetter, (uint16_t)letter);
        EXPECT_EQ(+info.SessionLocal, 0u);
        EXPECT_TRUE(info.Flags & VOLUME_FLAG_LINKED);
        EXPECT_EQ(OpenAs(kBob, std::u16string(u"\\??\\") + letter + u":"), STATUS_SUCCESS) << "every logon sees it";

        ASSERT_EQ(RemoveLetters(kAlice, handle), STATUS_SUCCESS);
        EXPECT_EQ(LinkTarget(GlobalLink(letter)), u"");
        for (const auto& [name, data] : MountedDevices()) EXPECT_NE(data, expected[c.Letter]) << Narrow(name);
        info = QueryAs(kAlice, handle);
        EXPECT_FALSE(info.Flags & VOLUME_FLAG_LINKED);
        EXPECT_EQ(+info.DriveLetter, (uint16_t)letter) << "the last letter is still reported";
        UnmountAs(kAlice, handle);
        Settle();
    }
}

// Letters must be A to Z (a lower-case one is stored upper-cased); additional letters A to Z or a to z.
TEST_F(Letters, InvalidLettersAreRefusedBeforeAnythingChanges) {
    uint64_t handle = CreateAs(kAlice, MEMV_MOUNT_ALL_USERS);
    struct Case {
        const char* Name;
        char16_t Letter;
        std::u16string Additional;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"a digit", u'1', u"", STATUS_OBJECT_NAME_INVALID},
        {"a character after Z", u'[', u"", STATUS_OBJECT_NAME_INVALID},
        {"no letter", 0, u"", STATUS_OBJECT_NAME_INVALID},
        {"an additional digit", u'R', u"S1", STATUS_OBJECT_NAME_INVALID},
        {"lower case", u'r', u"s", STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        LetterAsk ask;
        ask.Letter = c.Letter;
        ask.Private = true;
        ask.Logon = LogonOf(kAlice);
        ask.Additional = c.Additional;
        EXPECT_EQ(AskAs(kAlice, handle, ask), c.Status);
        VolumeInfoReply info = QueryAs(kAlice, handle);
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(+info.DriveLetter, (uint16_t)u'R');
            EXPECT_EQ(LinkTarget(LogonLink(kAlice, u'R')).empty(), false);
        } else {
            EXPECT_FALSE(info.Flags & VOLUME_FLAG_LINKED);
            EXPECT_EQ(+info.DriveLetter, 0u);
        }
    }
    EXPECT_EQ(RemoveLetters(kAlice, handle), STATUS_SUCCESS);
    UnmountAs(kAlice, handle);
}

// Who may give and drop letters, in order on one volume of alice's: a letter needs the volume's creator,
// an administrator or SYSTEM; a private letter is the caller's own logon's; once alice made a private
// letter, no other user makes one from user mode until a global letter came between; dropping a logon's
// private letters is for that logon or an administrator.
TEST_F(Letters, OwnerRule) {
    uint64_t handle = CreateAs(kAlice, MEMV_MOUNT_ALL_USERS);
    auto create = [](char16_t letter, bool isPrivate, uint64_t logon) {
        LetterAsk ask;
        ask.Letter = letter;
        ask.Private = isPrivate;
        ask.Logon = logon;
        return ask;
    };
    LetterAsk remove;
    remove.Kind = LINK_KIND_REMOVE;
    auto invalidate = [](uint64_t logon) {
        LetterAsk ask;
        ask.Kind = LINK_KIND_INVALIDATE_SESSION;
        ask.Logon = logon;
        return ask;
    };
    struct Step {
        const char* Name;
        const sim::UserIdentity* Who;
        LetterAsk Ask;
        NTSTATUS Status;
    };
    const Step steps[] = {
        {"another user, global", &kBob, create(u'R', false, 0), STATUS_ACCESS_DENIED},
        {"another user, private", &kBob, create(u'R', true, LogonOf(kBob)), STATUS_ACCESS_DENIED},
        {"the creator naming another logon", &kAlice, create(u'R', true, LogonOf(kBob)), STATUS_ACCESS_DENIED},
        {"the creator naming no logon", &kAlice, create(u'R', true, 0), STATUS_INVALID_PARAMETER},
        {"the creator, private", &kAlice, create(u'R', true, LogonOf(kAlice)), STATUS_SUCCESS},
        {"a second letter", &kAlice, create(u'S', true, LogonOf(kAlice)), STATUS_TOO_MANY_LINKS},
        {"another user drops alice's logon", &kBob, invalidate(LogonOf(kAlice)), STATUS_ACCESS_DENIED},
        {"the creator removes", &kAlice, remove, STATUS_SUCCESS},
        {"an administrator after alice's private letter", &kAdmin, create(u'R', true, LogonOf(kAdmin)),
         STATUS_ACCESS_DENIED},
        {"the creator again", &kAlice, create(u'R', true, LogonOf(kAlice)), STATUS_SUCCESS},
        {"alice drops her own logon", &kAlice, invalidate(LogonOf(kAlice)), STATUS_SUCCESS},
        {"an administrator, global", &kAdmin, create(u'R', false, 0), STATUS_SUCCESS},
        {"an administrator removes", &kAdmin, remove, STATUS_SUCCESS},
        {"an administrator, private, after a global letter", &kAdmin, create(u'R', true, LogonOf(kAdmin)),
         STATUS_SUCCESS},
        {"an administrator drops another logon", &kAdmin, invalidate(LogonOf(kAdmin)), STATUS_SUCCESS},
        {"the creator after the administrator's private letter", &kAlice, create(u'R', true, LogonOf(kAlice)),
         STATUS_ACCESS_DENIED},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Name);
        EXPECT_EQ(AskAs(*step.Who, handle, step.Ask), step.Status);
    }
    VolumeInfoReply info = QueryAs(kAlice, handle);
    EXPECT_FALSE(info.Flags & VOLUME_FLAG_LINKED) << "the logon drops took the private letters";
    UnmountAs(kAlice, handle);
}

// Every identity of a request comes from the caller's effective token. An impersonation acts for its user
// from SecurityImpersonation on; an identification-level one does not: the caller is then its process's user
// for the volume check, the owner rule and the logon of the letter alike, and creates volumes as that user.
TEST_F(Letters, OneIdentityPerRequest) {
    auto impersonating = [](const sim::UserIdentity& who, const sim::UserIdentity& as,
                            SECURITY_IMPERSONATION_LEVEL level, const std::function<void(EngineClient&)>& body) {
        sim::UserProcess process("server.exe", who);
        process.Run([&] {
            sim::Impersonate(as, level);
            EngineClient engine;
            body(engine);
            sim::RevertToSelf();
        });
    };
    // The last letter of ann's volume was her private one: only she may give it another.
    std::u16string device;
    uint64_t handle = CreateAs(kAdmin, MEMV_MOUNT_ALL_USERS, &device);
    ASSERT_EQ(GiveLetter(kAdmin, handle, u'P', true), STATUS_SUCCESS);
    ASSERT_EQ(RemoveLetters(kAdmin, handle), STATUS_SUCCESS);
    struct Case {
        const char* Name;
        SECURITY_IMPERSONATION_LEVEL Level;
        const sim::UserIdentity* Logon; // the logon the request names
        NTSTATUS Status;
        const sim::UserIdentity* LinkLogon; // where the letter is then
    };
    const Case cases[] = {
        {"identification, naming bob's logon", SecurityIdentification, &kBob, STATUS_ACCESS_DENIED, nullptr},
        {"identification, naming ann's logon", SecurityIdentification, &kAdmin, STATUS_ACCESS_DENIED, nullptr},
        {"impersonation, naming bob's logon", SecurityImpersonation, &kBob, STATUS_ACCESS_DENIED, nullptr},
        {"impersonation, naming ann's logon", SecurityImpersonation, &kAdmin, STATUS_SUCCESS, &kAdmin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        impersonating(kBob, kAdmin, c.Level, [&](EngineClient& engine) {
            LetterAsk ask;
            ask.Letter = u'P';
            ask.Private = true;
            ask.Logon = LogonOf(*c.Logon);
            status = engine.Send(IOCTL_MEMV_MANAGE_LETTERS, LetterInput(handle, ask));
        });
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(LinkTarget(LogonLink(kBob, u'P')), u"");
        EXPECT_EQ(LinkTarget(LogonLink(kAdmin, u'P')), c.LinkLogon ? device : u"");
        if (NT_SUCCESS(status)) {
            ASSERT_EQ(RemoveLetters(kAdmin, handle), STATUS_SUCCESS);
        }
    }
    UnmountAs(kAdmin, handle);

    // The creator, its session and logon are the effective token's too.
    for (SECURITY_IMPERSONATION_LEVEL level : {SecurityIdentification, SecurityImpersonation}) {
        SCOPED_TRACE(level == SecurityIdentification ? "created at identification" : "created at impersonation");
        const sim::UserIdentity& creator = level == SecurityIdentification ? kBob : kAdmin;
        uint64_t made = 0;
        impersonating(kBob, kAdmin, level, [&](EngineClient& engine) {
            VolumeShape shape;
            shape.Size = 1 * MiB;
            MountResult result = engine.CreateVolume(CreateVolumeInput(shape));
            ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
            made = result.VolumeHandle;
        });
        ASSERT_NE(made, 0u);
        VolumeInfoReply info = QueryAs(kAdmin, made);
        EXPECT_EQ(+info.SessionId, creator.SessionId);
        EXPECT_EQ(+info.LogonId, LogonOf(creator));
        EXPECT_EQ(RemoveLetters(kBob, made), &creator == &kBob ? STATUS_SUCCESS : STATUS_ACCESS_DENIED)
            << "bob alone acts on the volume as its creator";
        UnmountAs(kAdmin, made);
    }
}

// A global letter reaches every logon; a private one only its own logon, whose session and logon the volume
// takes (alice made the volume in one logon and gives the letter from another): any other logon, alice's
// first included, can neither find the letter nor open the volume device by its name.
TEST_F(Letters, PrivateLettersAreSeenByTheirLogonOnly) {
    std::u16string device;
    uint64_t handle = CreateAs(kAlice, MEMV_MOUNT_ALL_USERS, &device);
    ASSERT_EQ(GiveLetter(kAliceElsewhere, handle, u'P', true), STATUS_SUCCESS);
    VolumeInfoReply info = QueryAs(kAlice, handle);
    EXPECT_EQ(+info.SessionLocal, 1u);
    EXPECT_EQ(+info.SessionId, kAliceElsewhere.SessionId);
    EXPECT_EQ(+info.LogonId, LogonOf(kAliceElsewhere));
    EXPECT_EQ(LinkTarget(LogonLink(kAliceElsewhere, u'P')), device);
    EXPECT_EQ(LinkTarget(GlobalLink(u'P')), u"") << "no global link on its way";
    EXPECT_FALSE(MountedDevicesValue(u"\\DosDevices\\P:").has_value());
    struct Case {
        const char* Name;
        const sim::UserIdentity* Who;
        std::u16string Path;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"its logon, by letter", &kAliceElsewhere, u"\\??\\P:", STATUS_SUCCESS},
        {"its logon, by device", &kAliceElsewhere, device, STATUS_SUCCESS},
        {"the creating logon, by letter", &kAlice, u"\\??\\P:", STATUS_OBJECT_NAME_NOT_FOUND},
        {"the creating logon, by device", &kAlice, device, STATUS_ACCESS_DENIED},
        {"another user, by letter", &kBob, u"\\??\\P:", STATUS_OBJECT_NAME_NOT_FOUND},
        {"another user, by device", &kBob, device, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(OpenAs(*c.Who, c.Path), c.Status);
    }
    ASSERT_EQ(RemoveLetters(kAlice, handle), STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget(LogonLink(kAliceElsewhere, u'P')), u"");

    ASSERT_EQ(GiveLetter(kAlice, handle, u'G', false), STATUS_SUCCESS);
    for (const sim::UserIdentity* who : {&kAlice, &kAliceElsewhere, &kBob})
        EXPECT_EQ(OpenAs(*who, u"\\??\\G:"), STATUS_SUCCESS) << who->UserName << " " << who->SessionId;
    ASSERT_EQ(RemoveLetters(kAlice, handle), STATUS_SUCCESS);
    UnmountAs(kAlice, handle);
}

// A letter another device holds: refused, and nothing is left of the attempt (no database value under the
// letter or the id, the holder's link untouched); the letter another of the engine's volumes holds is
// refused the same way and that volume keeps its database value.
TEST_F(Letters, ALetterHeldByAnotherDeviceCollides) {
    std::map<char, std::string> ids = IndependentIds("R");
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\R:");
    UNICODE_STRING other = RTL_CONSTANT_STRING(u"\\Device\\MountPointManager");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &other), STATUS_SUCCESS);
    uint64_t handle = CreateAs(kAlice, MEMV_MOUNT_ALL_USERS);
    for (bool isPrivate : {false, true}) {
        SCOPED_TRACE(isPrivate ? "private" : "global");
        EXPECT_EQ(GiveLetter(kAlice, handle, u'R', isPrivate), STATUS_OBJECT_NAME_COLLISION);
        EXPECT_EQ(LinkTarget(GlobalLink(u'R')), u"\\Device\\MountPointManager");
        EXPECT_EQ(LinkTarget(LogonLink(kAlice, u'R')), u"");
        EXPECT_FALSE(MountedDevicesValue(u"\\DosDevices\\R:").has_value());
        for (const auto& [name, data] : MountedDevices()) EXPECT_NE(data, ids['R']) << Narrow(name);
        EXPECT_FALSE(QueryAs(kAlice, handle).Flags & VOLUME_FLAG_LINKED);
    }
    ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);

    std::u16string firstDevice;
    uint64_t first = CreateAs(kAlice, MEMV_MOUNT_ALL_USERS, &firstDevice);
    ASSERT_EQ(GiveLetter(kAlice, first, u'R', false), STATUS_SUCCESS);
    EXPECT_EQ(GiveLetter(kAlice, handle, u'R', false), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(GiveLetter(kAlice, handle, u'R', true), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(LinkTarget(GlobalLink(u'R')), firstDevice);
    EXPECT_EQ(MountedDevicesValue(u"\\DosDevices\\R:"), ids['R']) << "the holder's value stays";
    ASSERT_EQ(RemoveLetters(kAlice, first), STATUS_SUCCESS);
    UnmountAs(kAlice, first);
    UnmountAs(kAlice, handle);
}

// A stale global link of the volume's own device on the letter it is given privately goes, and so does the
// database value of that letter, another device's: the mount manager would give that device the letter
// for every logon when it arrives. The private letter never shows the volume to other logons.
TEST_F(Letters, APrivateLetterLeavesNothingGlobalOnItsLetter) {
    std::u16string device;
    uint64_t handle = CreateAs(kAlice, MEMV_MOUNT_ALL_USERS, &device);
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\Q:");
    UNICODE_STRING target = Counted(device);
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    {
        UNICODE_STRING keyName = Counted(kMountedDevices);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &keyName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE key = nullptr;
        ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
        const uint8_t otherId[] = {'o', 't', 'h', 'e', 'r', ' ', 'd', 'i', 's', 'k'};
        EXPECT_EQ(ZwSetValueKey(key, &link, 0, REG_BINARY, const_cast<uint8_t*>(otherId), sizeof(otherId)),
                  STATUS_SUCCESS);
        ZwClose(key);
    }
    ASSERT_TRUE(MountedDevicesValue(u"\\DosDevices\\Q:").has_value());
    ASSERT_EQ(GiveLetter(kAlice, handle, u'Q', true), STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget(GlobalLink(u'Q')), u"");
    EXPECT_FALSE(MountedDevicesValue(u"\\DosDevices\\Q:").has_value()) << "another device's value of the letter";
    EXPECT_EQ(LinkTarget(LogonLink(kAlice, u'Q')), device);
    EXPECT_EQ(OpenAs(kBob, u"\\??\\Q:"), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(RemoveLetters(kAlice, handle), STATUS_SUCCESS);
    UnmountAs(kAlice, handle);
}

// The end of a logon session takes the private letters of that logon (one letters-changed event each) and
// leaves the volumes, and global letters, where they are.
TEST_F(Letters, TheEndOfALogonDropsItsPrivateLetters) {
    std::u16string privateDevice, globalDevice;
    uint64_t privateVolume = CreateAs(kAlice, MEMV_MOUNT_ALL_USERS, &privateDevice);
    uint64_t globalVolume = CreateAs(kAlice, MEMV_MOUNT_ALL_USERS, &globalDevice);
    sim::UserProcess watcher("watcher.exe", kAlice);
    EventListener listener(watcher);
    ASSERT_EQ(listener.Registered(), STATUS_SUCCESS);
    ASSERT_EQ(GiveLetter(kAlice, privateVolume, u'P', true), STATUS_SUCCESS);
    ASSERT_EQ(GiveLetter(kAlice, globalVolume, u'G', false), STATUS_SUCCESS);
    EXPECT_EQ(listener.Of(privateVolume), std::vector<ULONG>{MEMV_EVENT_LETTERS_CHANGED});

    sim::EndLogonSession(kAlice.LogonId);
    EXPECT_EQ(listener.Of(privateVolume), (std::vector<ULONG>{MEMV_EVENT_LETTERS_CHANGED, MEMV_EVENT_LETTERS_CHANGED}))
        << "one event for the removal";
    EXPECT_EQ(listener.Of(globalVolume), std::vector<ULONG>{MEMV_EVENT_LETTERS_CHANGED});
    EXPECT_EQ(LinkTarget(LogonLink(kAlice, u'P')), u"");
    EXPECT_EQ(LinkTarget(GlobalLink(u'G')), globalDevice);
    VolumeInfoReply info = QueryAs(kAdmin, privateVolume);
    EXPECT_FALSE(info.Flags & VOLUME_FLAG_LINKED);
    EXPECT_TRUE(info.Flags & VOLUME_FLAG_ONLINE) << "the volume stays";
    EXPECT_TRUE(QueryAs(kAdmin, globalVolume).Flags & VOLUME_FLAG_LINKED);
    listener.Stop();

    ASSERT_EQ(RemoveLetters(kAdmin, globalVolume), STATUS_SUCCESS);
    UnmountAs(kAdmin, globalVolume);
    UnmountAs(kAdmin, privateVolume);
}

// Removing letters whose link someone already deleted succeeds and clears the volume's letter state.
TEST_F(Letters, RemovingLettersWhoseLinkIsGone) {
    uint64_t handle = CreateAs(kAlice, MEMV_MOUNT_ALL_USERS);
    for (bool isPrivate : {false, true}) {
        SCOPED_TRACE(isPrivate ? "private" : "global");
        ASSERT_EQ(GiveLetter(kAlice, handle, u'M', isPrivate), STATUS_SUCCESS);
        std::u16string name = isPrivate ? LogonLink(kAlice, u'M') : GlobalLink(u'M');
        UNICODE_STRING link = Counted(name);
        ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
        EXPECT_EQ(RemoveLetters(kAlice, handle), STATUS_SUCCESS);
        EXPECT_FALSE(QueryAs(kAlice, handle).Flags & VOLUME_FLAG_LINKED);
        EXPECT_FALSE(MountedDevicesValue(u"\\DosDevices\\M:").has_value());
    }
    UnmountAs(kAlice, handle);
}

// An unmount of a linked volume is accepted at once and carried out by the removal of its letters. A file
// opened in between keeps a plain unmount from going through: the removal tries for a while, then says so,
// and the volume stays online, in service, without letters (a later unmount takes it). A forced one goes
// through the open file.
TEST_F(Letters, TheRemovalOfLettersCarriesOutTheAcceptedUnmount) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "plain");
        std::u16string device;
        uint64_t handle = CreateAs(kAlice, MEMV_MOUNT_ALL_USERS, &device, FILE_SYSTEM_FAT);
        sim::UserProcess app("app.exe", kAlice);
        ASSERT_EQ(GiveLetter(kAlice, handle, u'U', true), STATUS_SUCCESS);
        HANDLE open = nullptr;
        app.Run([&] {
            EngineClient engine;
            EXPECT_EQ(engine.Unmount(handle, force, false), STATUS_SUCCESS);
            VolumeInfoReply info{};
            ASSERT_EQ(engine.Query(handle, &info), STATUS_SUCCESS);
            EXPECT_TRUE(info.Flags & VOLUME_FLAG_LINKED) << "the letter goes first";
            ASSERT_EQ(OpenDevice(device, GENERIC_READ, &open), STATUS_SUCCESS);
        });
        NTSTATUS removal = STATUS_UNSUCCESSFUL;
        UserThread remove(app, [&] {
            EngineClient engine;
            LetterAsk ask;
            ask.Kind = LINK_KIND_REMOVE;
            removal = engine.Send(IOCTL_MEMV_MANAGE_LETTERS, LetterInput(handle, ask));
        });
        remove.FinishWithClock(500);
        EXPECT_EQ(LinkTarget(LogonLink(kAlice, u'U')), u"");
        app.Run([&] {
            std::vector<uint8_t> sector(512);
            if (force) {
                EXPECT_EQ(removal, STATUS_SUCCESS);
                EXPECT_NE(ReadAt(open, sector.data(), 512, 0), STATUS_SUCCESS) << "the open handle is cut off";
            } else {
                EXPECT_EQ(removal, STATUS_INVALID_DEVICE_STATE);
                EngineClient engine;
                VolumeInfoReply info{};
                ASSERT_EQ(engine.Query(handle, &info), STATUS_SUCCESS);
                EXPECT_TRUE(info.Flags & VOLUME_FLAG_ONLINE);
                EXPECT_FALSE(info.Flags & VOLUME_FLAG_LINKED);
                EXPECT_EQ(ReadAt(open, sector.data(), 512, 0), STATUS_SUCCESS) << "and in service";
            }
            NtClose(open);
        });
        if (!force) UnmountAs(kAlice, handle, false);
        Settle();
        app.Run([&] {
            EngineClient engine;
            EXPECT_TRUE(engine.Volumes().empty());
        });
    }
}

} // namespace
