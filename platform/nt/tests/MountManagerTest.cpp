// The mount manager "\Device\MountPointManager": queries and deletions of mount points, created points,
// volume arrivals with the database "\Registry\Machine\System\MountedDevices", links deleted behind its back,
// the database across a reboot, its callers' rights, and the global and per-logon DOS device directories its
// links live in. The volumes are fake devices that answer the mount manager's questions.
#include "FakeVolume.h"

#include <mountmgr.h>
#include <sim/Logon.h>
#include <sim/Machine.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const std::u16string kR = u"\\DosDevices\\R:", kS = u"\\DosDevices\\S:", kT = u"\\DosDevices\\T:";
const std::u16string kVolumeA = u"\\Device\\FakeVolumeA", kVolumeB = u"\\Device\\FakeVolumeB";
const Bytes kIdA = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
const Bytes kIdB = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}; // an odd length: the names after it stay aligned

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

struct Name {
    explicit Name(std::u16string text) : Text(std::move(text)) {
        String = {(USHORT)(Text.size() * 2), (USHORT)(Text.size() * 2), Text.data()};
    }
    std::u16string Text;
    UNICODE_STRING String;
};

// One mount point of a reply; as a request, the parts that are not empty are given.
struct Point {
    std::u16string Link;
    Bytes Id;
    std::u16string Device;
    bool operator==(const Point&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << "{" << Narrow(p.Link) << ", " << p.Id.size() << " id bytes, " << Narrow(p.Device) << "}";
}

Bytes PointInput(const Point& parts) {
    Bytes input(sizeof(MOUNTMGR_MOUNT_POINT));
    MOUNTMGR_MOUNT_POINT point{};
    auto add = [&](const void* data, size_t length, ULONG* offset, USHORT* size) {
        if (!length) return;
        *offset = (ULONG)input.size();
        *size = (USHORT)length;
        input.insert(input.end(), (const uint8_t*)data, (const uint8_t*)data + length);
    };
    add(parts.Link.data(), parts.Link.size() * 2, &point.SymbolicLinkNameOffset, &point.SymbolicLinkNameLength);
    add(parts.Id.data(), parts.Id.size(), &point.UniqueIdOffset, &point.UniqueIdLength);
    add(parts.Device.data(), parts.Device.size() * 2, &point.DeviceNameOffset, &point.DeviceNameLength);
    std::memcpy(input.data(), &point, sizeof(point));
    return input;
}

Bytes CreatePointInput(const std::u16string& link, const std::u16string& device) {
    MOUNTMGR_CREATE_POINT_INPUT point{sizeof(point), (USHORT)(link.size() * 2),
                                      (USHORT)(sizeof(point) + link.size() * 2), (USHORT)(device.size() * 2)};
    Bytes input((const uint8_t*)&point, (const uint8_t*)&point + sizeof(point));
    input.insert(input.end(), (const uint8_t*)link.data(), (const uint8_t*)(link.data() + link.size()));
    input.insert(input.end(), (const uint8_t*)device.data(), (const uint8_t*)(device.data() + device.size()));
    return input;
}

Bytes TargetNameInput(const std::u16string& device) {
    USHORT length = (USHORT)(device.size() * 2);
    Bytes input((const uint8_t*)&length, (const uint8_t*)&length + 2);
    input.insert(input.end(), (const uint8_t*)device.data(), (const uint8_t*)(device.data() + device.size()));
    return input;
}

// A request to the mount manager on a handle opened for reading and writing, from kernel mode, or from user
// mode on a thread of a user process (the handle then is the caller's).
struct Reply {
    NTSTATUS Status;
    ULONG_PTR Information = 0;
    Bytes Output;
};

Reply Send(HANDLE handle, ULONG code, Bytes input, ULONG outputLength) {
    Reply reply{STATUS_UNSUCCESSFUL, 0, Bytes(outputLength, 0xCC)};
    IO_STATUS_BLOCK iosb{};
    bool user = ExGetPreviousMode() == UserMode;
    reply.Status = (user ? NtDeviceIoControlFile : ZwDeviceIoControlFile)(
        handle, nullptr, nullptr, nullptr, &iosb, code, input.empty() ? nullptr : input.data(), (ULONG)input.size(),
        outputLength ? reply.Output.data() : nullptr, outputLength);
    reply.Information = iosb.Information;
    return reply;
}

// An open of the path (the mount manager's by default) from the caller's mode: user or kernel.
NTSTATUS OpenManager(ACCESS_MASK access, HANDLE* handle, const char16_t* path = u"\\??\\MountPointManager") {
    Name name(path);
    OBJECT_ATTRIBUTES attributes;
    bool user = ExGetPreviousMode() == UserMode;
    InitializeObjectAttributes(&attributes, &name.String, OBJ_CASE_INSENSITIVE | (user ? 0 : OBJ_KERNEL_HANDLE),
                               nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    return (user ? NtCreateFile : ZwCreateFile)(handle, access, &attributes, &iosb, nullptr, 0,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0);
}

// The points of a MOUNTMGR_MOUNT_POINTS reply, each part checked to lie inside the reply's Size.
std::vector<Point> ParsePoints(const Reply& reply) {
    std::vector<Point> points;
    MOUNTMGR_MOUNT_POINTS header;
    std::memcpy(&header, reply.Output.data(), 8);
    EXPECT_EQ(header.Size, reply.Information);
    EXPECT_LE(8 + header.NumberOfMountPoints * sizeof(MOUNTMGR_MOUNT_POINT), header.Size);
    for (ULONG i = 0; i < header.NumberOfMountPoints; i++) {
        MOUNTMGR_MOUNT_POINT p;
        std::memcpy(&p, reply.Output.data() + 8 + i * sizeof(p), sizeof(p));
        EXPECT_LE((uint64_t)p.SymbolicLinkNameOffset + p.SymbolicLinkNameLength, header.Size);
        EXPECT_LE((uint64_t)p.UniqueIdOffset + p.UniqueIdLength, header.Size);
        EXPECT_LE((uint64_t)p.DeviceNameOffset + p.DeviceNameLength, header.Size);
        EXPECT_EQ(p.DeviceNameOffset % 2, 0u);
        EXPECT_EQ(p.SymbolicLinkNameOffset % 2, 0u);
        Point point;
        const uint8_t* base = reply.Output.data();
        point.Link.assign((const char16_t*)(base + p.SymbolicLinkNameOffset), p.SymbolicLinkNameLength / 2);
        point.Id.assign(base + p.UniqueIdOffset, base + p.UniqueIdOffset + p.UniqueIdLength);
        point.Device.assign((const char16_t*)(base + p.DeviceNameOffset), p.DeviceNameLength / 2);
        points.push_back(point);
    }
    return points;
}

// The target of a link, none when there is no such link.
std::optional<std::u16string> LinkTarget(const std::u16string& path) {
    Name name(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name.String, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle;
    if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, &attributes))) return std::nullopt;
    char16_t buffer[256];
    UNICODE_STRING target{0, sizeof(buffer), (PWSTR)buffer};
    NTSTATUS status = ZwQuerySymbolicLinkObject(handle, &target, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) return std::nullopt;
    return std::u16string(buffer, target.Length / 2);
}

NTSTATUS MakeLink(const std::u16string& link, const std::u16string& target) {
    Name a(link), t(target);
    return IoCreateSymbolicLink(&a.String, &t.String);
}

NTSTATUS DeleteLink(const std::u16string& link) {
    Name a(link);
    return IoDeleteSymbolicLink(&a.String);
}

HANDLE OpenDatabase() {
    Name name(MOUNTMGR_DATABASE_KEY);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name.String, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    return key;
}

// The database's values, read from the registry.
std::map<std::u16string, Bytes> Database() {
    std::map<std::u16string, Bytes> values;
    HANDLE key = OpenDatabase();
    alignas(8) uint8_t buffer[1024];
    ULONG length;
    for (ULONG i = 0; NT_SUCCESS(ZwEnumerateValueKey(key, i, KeyValueFullInformation, buffer, sizeof(buffer), &length));
         i++) {
        auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
        EXPECT_EQ(info->Type, (ULONG)REG_BINARY);
        values[std::u16string(info->Name, info->NameLength / 2)] =
            Bytes(buffer + info->DataOffset, buffer + info->DataOffset + info->DataLength);
    }
    ZwClose(key);
    return values;
}

void SetDatabaseValue(const std::u16string& name, const Bytes& data) {
    HANDLE key = OpenDatabase();
    Name value(name);
    EXPECT_EQ(ZwSetValueKey(key, &value.String, 0, REG_BINARY, (PVOID)data.data(), (ULONG)data.size()), STATUS_SUCCESS);
    ZwClose(key);
}

class MountManager : public ::testing::Test {
protected:
    void SetUp() override { Boot(); }
    void TearDown() override {
        volumes.clear();
        if (manager) ZwClose(manager);
    }

    void Boot() {
        ASSERT_EQ(machine->LoadDriver(PLAIN_DRIVER_PATH, u"FakeVolumes"), STATUS_SUCCESS);
        ASSERT_EQ(OpenManager(GENERIC_READ | GENERIC_WRITE, &manager, u"\\Device\\MountPointManager"), STATUS_SUCCESS);
    }

    FakeVolume& AddVolume(const std::u16string& name, const Bytes& id, const std::u16string& suggested = {}) {
        volumes.push_back(std::make_unique<FakeVolume>());
        EXPECT_EQ(volumes.back()->Create(machine->Driver(u"FakeVolumes"), name, id, suggested), STATUS_SUCCESS);
        return *volumes.back();
    }

    Reply Call(ULONG code, const Bytes& input, ULONG outputLength = 4096) {
        return Send(manager, code, input, outputLength);
    }
    NTSTATUS CreatePoint(const std::u16string& link, const std::u16string& device) {
        return Call(IOCTL_MOUNTMGR_CREATE_POINT, CreatePointInput(link, device), 0).Status;
    }
    NTSTATUS Arrive(const std::u16string& device) {
        return Call(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, TargetNameInput(device), 0).Status;
    }
    // The status and the points of a request answered in a large buffer.
    std::pair<NTSTATUS, std::vector<Point>> Points(ULONG code, const Point& parts) {
        Reply reply = Call(code, PointInput(parts));
        if (reply.Status != STATUS_SUCCESS) return {reply.Status, {}};
        return {reply.Status, ParsePoints(reply)};
    }
    std::pair<NTSTATUS, std::vector<Point>> Query(const Point& parts) {
        return Points(IOCTL_MOUNTMGR_QUERY_POINTS, parts);
    }

    std::unique_ptr<sim::Machine> machine = std::make_unique<sim::Machine>();
    HANDLE manager = nullptr;
    std::vector<std::unique_ptr<FakeVolume>> volumes;
};

// Points of two volumes (A on R and S, B on T, each link made under another spelling of the global
// directory) and a volume without links, which has no points, found by every combination of the parts.
TEST_F(MountManager, QueryMatchesEveryGivenPart) {
    const std::u16string kVolumeC = u"\\Device\\FakeVolumeC";
    const Bytes kIdC = {0xC1, 0xC2, 0xC3, 0xC4};
    AddVolume(kVolumeA, kIdA);
    AddVolume(kVolumeB, kIdB);
    AddVolume(kVolumeC, kIdC);
    ASSERT_EQ(CreatePoint(kR, kVolumeA), STATUS_SUCCESS);
    ASSERT_EQ(CreatePoint(u"\\??\\S:", kVolumeA), STATUS_SUCCESS);
    ASSERT_EQ(CreatePoint(u"\\GLOBAL??\\T:", kVolumeB), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(kVolumeC), STATUS_SUCCESS);
    const Point r{kR, kIdA, kVolumeA}, s{kS, kIdA, kVolumeA}, t{kT, kIdB, kVolumeB};
    struct Case {
        const char* Name;
        Point Parts;
        NTSTATUS Status;
        std::vector<Point> Expected;
    };
    const Case cases[] = {
        {"link", {kR, {}, {}}, STATUS_SUCCESS, {r}},
        {"link in another case", {u"\\dosdevices\\r:", {}, {}}, STATUS_SUCCESS, {r}},
        {"link spelled \\??", {u"\\??\\S:", {}, {}}, STATUS_SUCCESS, {s}},
        {"link spelled \\GLOBAL??", {u"\\GLOBAL??\\R:", {}, {}}, STATUS_SUCCESS, {r}},
        {"unknown link", {u"\\DosDevices\\Q:", {}, {}}, STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"unique id", {{}, kIdA, {}}, STATUS_SUCCESS, {r, s}},
        {"unique id of a volume without links", {{}, kIdC, {}}, STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"device name of a volume without links", {{}, {}, kVolumeC}, STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"unique id prefix", {{}, Bytes(kIdA.begin(), kIdA.end() - 1), {}}, STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"device name in another case", {{}, {}, u"\\DEVICE\\FAKEVOLUMEA"}, STATUS_SUCCESS, {r, s}},
        {"device name", {{}, {}, kVolumeB}, STATUS_SUCCESS, {t}},
        {"link and its device", {kT, {}, kVolumeB}, STATUS_SUCCESS, {t}},
        {"link and another volume's id", {kR, kIdB, {}}, STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"id and another volume's device", {{}, kIdA, kVolumeB}, STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"all three", {kS, kIdA, kVolumeA}, STATUS_SUCCESS, {s}},
        {"link of a volume without links", {kR, {}, kVolumeC}, STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"none given", {}, STATUS_INVALID_PARAMETER, {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Name);
        auto [status, points] = Query(test.Parts);
        EXPECT_EQ(status, test.Status);
        EXPECT_EQ(points, test.Expected);
    }
    // The links themselves are in the global directory.
    for (const char16_t* link : {u"\\GLOBAL??\\R:", u"\\GLOBAL??\\S:"}) EXPECT_EQ(LinkTarget(link), kVolumeA);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\T:"), kVolumeB);
}

// Every request that takes a MOUNTMGR_MOUNT_POINT checks each part against the input it came in, and wants
// room for the reply's header.
TEST_F(MountManager, MalformedPointInputsAreRefused) {
    AddVolume(kVolumeA, kIdA);
    ASSERT_EQ(CreatePoint(kR, kVolumeA), STATUS_SUCCESS);
    Bytes valid = PointInput({kR, {}, {}});
    auto patched = [&](ULONG field, ULONG value, size_t size) {
        Bytes input = valid;
        std::memcpy(input.data() + field, &value, size);
        return input;
    };
    struct Case {
        const char* Name;
        Bytes Input;
        ULONG OutputLength;
    };
    const Case cases[] = {
        {"no input", {}, 4096},
        {"shorter than the record", Bytes(valid.begin(), valid.begin() + 23), 4096},
        {"no part given", Bytes(sizeof(MOUNTMGR_MOUNT_POINT), 0), 4096},
        {"name beyond the input", patched(FIELD_OFFSET(MOUNTMGR_MOUNT_POINT, SymbolicLinkNameOffset), 26, 4), 4096},
        {"offset that wraps", patched(FIELD_OFFSET(MOUNTMGR_MOUNT_POINT, SymbolicLinkNameOffset), 0xFFFFFFF0u, 4),
         4096},
        {"odd name length", patched(FIELD_OFFSET(MOUNTMGR_MOUNT_POINT, SymbolicLinkNameLength), 27, 2), 4096},
        {"id beyond the input", patched(FIELD_OFFSET(MOUNTMGR_MOUNT_POINT, UniqueIdLength), (ULONG)valid.size() + 1, 2),
         4096},
        {"output below the reply's header", valid, sizeof(MOUNTMGR_MOUNT_POINTS) - 1},
    };
    for (ULONG code :
         {IOCTL_MOUNTMGR_QUERY_POINTS, IOCTL_MOUNTMGR_DELETE_POINTS, IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY}) {
        for (const Case& test : cases) {
            SCOPED_TRACE(std::string(test.Name) + " code " + std::to_string(code));
            Reply reply = Call(code, test.Input, test.OutputLength);
            EXPECT_EQ(reply.Status, STATUS_INVALID_PARAMETER);
        }
    }
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\R:"), kVolumeA); // nothing was deleted
    EXPECT_EQ(Database().count(kR), 1u);

    // The inputs of a created point and of an arrival.
    Bytes create = CreatePointInput(kS, kVolumeA);
    Bytes noLink = create, deviceBeyond = create;
    std::memset(noLink.data() + FIELD_OFFSET(MOUNTMGR_CREATE_POINT_INPUT, SymbolicLinkNameLength), 0, 2);
    deviceBeyond[FIELD_OFFSET(MOUNTMGR_CREATE_POINT_INPUT, DeviceNameLength)] += 2;
    Bytes arrival = TargetNameInput(kVolumeA);
    Bytes arrivalBeyond = arrival;
    arrivalBeyond[0] += 2;
    const std::pair<ULONG, Bytes> others[] = {
        {IOCTL_MOUNTMGR_CREATE_POINT, Bytes(create.begin(), create.begin() + 7)},
        {IOCTL_MOUNTMGR_CREATE_POINT, noLink},
        {IOCTL_MOUNTMGR_CREATE_POINT, deviceBeyond},
        {IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, Bytes(1, 0)},
        {IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, Bytes(2, 0)},
        {IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, arrivalBeyond},
    };
    for (const auto& [code, input] : others) {
        SCOPED_TRACE("code " + std::to_string(code) + ", " + std::to_string(input.size()) + " bytes");
        EXPECT_EQ(Call(code, input, 0).Status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_FALSE(LinkTarget(u"\\GLOBAL??\\S:"));
    EXPECT_EQ(Call(IOCTL_MOUNTMGR_QUERY_POINTS - 4, valid).Status, STATUS_INVALID_DEVICE_REQUEST);
}

// A reply larger than the buffer gives its size and count in the 32-byte header; a buffer of that size then
// takes it whole, one byte less does not. The sizes follow the layout: the header and entry array, then per
// entry its link, its id and its device name, each name at an even offset.
TEST_F(MountManager, AReplyThatDoesNotFitReportsTheSizeItNeeds) {
    AddVolume(kVolumeA, kIdA);
    AddVolume(kVolumeB, kIdB);
    ASSERT_EQ(CreatePoint(kR, kVolumeA), STATUS_SUCCESS);
    ASSERT_EQ(CreatePoint(kS, kVolumeA), STATUS_SUCCESS);
    ASSERT_EQ(CreatePoint(kT, kVolumeB), STATUS_SUCCESS);
    const ULONG link = 28, device = 38; // "\DosDevices\R:", "\Device\FakeVolumeA"
    struct Case {
        const char* Name;
        Point Parts;
        ULONG Size, Count;
    };
    const Case cases[] = {
        {"two points", {{}, kIdA, {}}, 8 + 2 * 24 + 2 * (link + 8 + device), 2},
        {"an odd id", {{}, kIdB, {}}, 8 + 24 + link + 7 + 1 + device, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Name);
        Reply small = Call(IOCTL_MOUNTMGR_QUERY_POINTS, PointInput(test.Parts), sizeof(MOUNTMGR_MOUNT_POINTS));
        ASSERT_EQ(small.Status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(small.Information, sizeof(MOUNTMGR_MOUNT_POINTS));
        MOUNTMGR_MOUNT_POINTS header;
        std::memcpy(&header, small.Output.data(), sizeof(header));
        EXPECT_EQ(header.Size, test.Size);
        EXPECT_EQ(header.NumberOfMountPoints, test.Count);
        EXPECT_EQ(Bytes(small.Output.begin() + 8, small.Output.end()), Bytes(24, 0));

        Reply whole = Call(IOCTL_MOUNTMGR_QUERY_POINTS, PointInput(test.Parts), header.Size);
        ASSERT_EQ(whole.Status, STATUS_SUCCESS);
        EXPECT_EQ(whole.Information, header.Size);
        EXPECT_EQ(ParsePoints(whole).size(), test.Count);
        EXPECT_EQ(Call(IOCTL_MOUNTMGR_QUERY_POINTS, PointInput(test.Parts), header.Size - 1).Status,
                  STATUS_BUFFER_OVERFLOW);
    }
}

// DELETE_POINTS takes the links and their database values and tells the volume; DBONLY takes only values,
// by link name, by id or by device; a reply that does not fit deletes nothing.
TEST_F(MountManager, DeletionTakesLinksAndValuesDatabaseOnlyTakesValues) {
    FakeVolume& a = AddVolume(kVolumeA, kIdA);
    AddVolume(kVolumeB, kIdB);
    ASSERT_EQ(CreatePoint(kR, kVolumeA), STATUS_SUCCESS);
    ASSERT_EQ(CreatePoint(kS, kVolumeA), STATUS_SUCCESS);
    ASSERT_EQ(CreatePoint(kT, kVolumeB), STATUS_SUCCESS);

    Reply small = Call(IOCTL_MOUNTMGR_DELETE_POINTS, PointInput({kR, {}, {}}), sizeof(MOUNTMGR_MOUNT_POINTS));
    EXPECT_EQ(small.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\R:"), kVolumeA);
    EXPECT_EQ(Database().count(kR), 1u);

    auto [deleted, points] = Points(IOCTL_MOUNTMGR_DELETE_POINTS, {u"\\??\\r:", {}, {}});
    EXPECT_EQ(deleted, STATUS_SUCCESS);
    EXPECT_EQ(points, (std::vector<Point>{{kR, kIdA, kVolumeA}}));
    EXPECT_FALSE(LinkTarget(u"\\GLOBAL??\\R:"));
    EXPECT_EQ(Database().count(kR), 0u);
    EXPECT_EQ(Query({kR, {}, {}}).first, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(a.Deleted(), std::vector<std::u16string>{kR});

    auto [dbOnly, dbPoints] = Points(IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY, {kS, {}, {}});
    EXPECT_EQ(dbOnly, STATUS_SUCCESS);
    EXPECT_EQ(dbPoints, (std::vector<Point>{{kS, kIdA, kVolumeA}}));
    EXPECT_EQ(Database().count(kS), 0u);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\S:"), kVolumeA); // the link and the point stay
    EXPECT_EQ(Query({kS, {}, {}}).second, (std::vector<Point>{{kS, kIdA, kVolumeA}}));

    // By id and by device; a value of a volume the mount manager never met is reported without a device.
    SetDatabaseValue(u"\\DosDevices\\Z:", kIdB);
    auto [byId, idPoints] = Points(IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY, {{}, kIdB, {}});
    EXPECT_EQ(byId, STATUS_SUCCESS);
    EXPECT_EQ(idPoints, (std::vector<Point>{{kT, kIdB, kVolumeB}, {u"\\DosDevices\\Z:", kIdB, kVolumeB}}));
    const Bytes kIdUnmet = {1, 2, 3};
    SetDatabaseValue(u"\\DosDevices\\Y:", kIdUnmet);
    EXPECT_EQ(Points(IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY, {{}, {}, kVolumeB}).first, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Points(IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY, {{}, kIdUnmet, {}}).second,
              (std::vector<Point>{{u"\\DosDevices\\Y:", kIdUnmet, u""}}));
    EXPECT_TRUE(Database().empty());
    EXPECT_EQ(Points(IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY, {kS, {}, {}}).first, STATUS_OBJECT_NAME_NOT_FOUND);

    // Deleting by device takes every link of the volume; then there is nothing left to delete.
    auto [byDevice, devicePoints] = Points(IOCTL_MOUNTMGR_DELETE_POINTS, {{}, {}, kVolumeB});
    EXPECT_EQ(byDevice, STATUS_SUCCESS);
    EXPECT_EQ(devicePoints, (std::vector<Point>{{kT, kIdB, kVolumeB}}));
    EXPECT_FALSE(LinkTarget(u"\\GLOBAL??\\T:"));
    EXPECT_EQ(Points(IOCTL_MOUNTMGR_DELETE_POINTS, {{}, {}, kVolumeB}).first, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Points(IOCTL_MOUNTMGR_DELETE_POINTS, {kR, {}, {}}).first, STATUS_OBJECT_NAME_NOT_FOUND);
}

// A created point is a global link to the device's own name, a database value of its unique id and a
// LINK_CREATED to the volume; a link name that anyone else holds is a collision that changes nothing.
TEST_F(MountManager, CreatePointMakesTheLinkAndItsValueAndRefusesAHeldName) {
    FakeVolume& a = AddVolume(kVolumeA, kIdA);
    FakeVolume& b = AddVolume(kVolumeB, kIdB);
    ASSERT_EQ(CreatePoint(kR, kVolumeA), STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\R:"), kVolumeA);
    EXPECT_EQ(Database()[kR], kIdA);
    EXPECT_EQ(a.Created(), std::vector<std::u16string>{kR});

    EXPECT_EQ(CreatePoint(kR, kVolumeB), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(CreatePoint(u"\\??\\R:", kVolumeB), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\R:"), kVolumeA);
    EXPECT_EQ(Database()[kR], kIdA);
    EXPECT_TRUE(b.Created().empty());

    // The same point again is no change; a device named through a link is recorded by its own name.
    EXPECT_EQ(CreatePoint(kR, kVolumeA), STATUS_SUCCESS);
    EXPECT_EQ(a.Created().size(), 1u);
    ASSERT_EQ(CreatePoint(kS, kR), STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\S:"), kVolumeA);
    EXPECT_EQ(Query({kS, {}, {}}).second, (std::vector<Point>{{kS, kIdA, kVolumeA}}));

    // A link of someone else's, and a device that does not exist.
    ASSERT_EQ(MakeLink(u"\\GLOBAL??\\Q:", u"\\Device\\Elsewhere"), STATUS_SUCCESS);
    EXPECT_EQ(CreatePoint(u"\\DosDevices\\Q:", kVolumeA), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\Q:"), u"\\Device\\Elsewhere");
    EXPECT_EQ(CreatePoint(kT, u"\\Device\\NoSuchVolume"), STATUS_OBJECT_NAME_NOT_FOUND);
    auto values = Database();
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(values.count(u"\\DosDevices\\Q:") + values.count(kT), 0u);
    EXPECT_FALSE(LinkTarget(u"\\GLOBAL??\\T:"));
}

// An arriving volume gets the links of the database values holding its id (skipping a link another device
// holds and a value that names no DOS device), and not its suggestion; a volume the database does not know
// gets its suggestion when that is free and recorded; none, or one held, leaves it without a letter.
TEST_F(MountManager, ArrivalMakesTheDatabasesLinksElseTheSuggestedOne) {
    FakeVolume& a = AddVolume(kVolumeA, kIdA, u"\\DosDevices\\W:");
    FakeVolume& b = AddVolume(kVolumeB, kIdB, u"\\DosDevices\\U:");
    FakeVolume& c = AddVolume(u"\\Device\\FakeVolumeC", {0xC1}, kR);
    FakeVolume& d = AddVolume(u"\\Device\\FakeVolumeD", {0xD1});
    FakeVolume& e = AddVolume(u"\\Device\\FakeVolumeE", {0xE1}, u"\\DosDevices\\K:");
    e.UseOnlyIfThereAreNoOtherLinks = true;
    SetDatabaseValue(kR, kIdA);
    SetDatabaseValue(kS, kIdA);
    SetDatabaseValue(kT, kIdA);
    SetDatabaseValue(u"#{5b1c6f0e-0000-0000-0000-000000000000}", kIdA);
    ASSERT_EQ(MakeLink(u"\\GLOBAL??\\T:", u"\\Device\\Elsewhere"), STATUS_SUCCESS);

    ASSERT_EQ(Arrive(kVolumeA), STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\R:"), kVolumeA);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\S:"), kVolumeA);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\T:"), u"\\Device\\Elsewhere");
    EXPECT_FALSE(LinkTarget(u"\\GLOBAL??\\W:"));
    EXPECT_EQ(a.Created(), (std::vector<std::u16string>{kR, kS}));
    EXPECT_EQ(Query({{}, {}, kVolumeA}).second, (std::vector<Point>{{kR, kIdA, kVolumeA}, {kS, kIdA, kVolumeA}}));

    ASSERT_EQ(Arrive(kVolumeB), STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\U:"), kVolumeB);
    EXPECT_EQ(Database()[u"\\DosDevices\\U:"], kIdB);
    EXPECT_EQ(b.Created(), std::vector<std::u16string>{u"\\DosDevices\\U:"});

    // Suggestions that are taken, missing, or to be used only without other links.
    for (FakeVolume* v : {&c, &d, &e}) {
        SCOPED_TRACE(Narrow(v->Name()));
        ASSERT_EQ(Arrive(v->Name()), STATUS_SUCCESS);
        EXPECT_TRUE(v->Created().empty());
        EXPECT_EQ(Query({{}, {}, v->Name()}).first, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\R:"), kVolumeA);
    EXPECT_FALSE(LinkTarget(u"\\GLOBAL??\\K:"));
    EXPECT_EQ(Database().size(), 5u); // R, S, T, the folder's value, U

    // Arriving again changes nothing; a device that is not there cannot arrive.
    ASSERT_EQ(Arrive(kVolumeA), STATUS_SUCCESS);
    EXPECT_EQ(a.Created().size(), 2u);
    EXPECT_EQ(Query({{}, kIdA, {}}).second.size(), 2u);
    EXPECT_EQ(Arrive(u"\\Device\\NoSuchVolume"), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Links are the namespace's: one deleted or replaced by someone else is no longer the volume's, and a
// volume whose device is gone takes its links with it. Later requests see that and keep working.
TEST_F(MountManager, LinksChangedBehindItsBackAreRecheckedAtEachRequest) {
    AddVolume(kVolumeA, kIdA);
    FakeVolume& b = AddVolume(kVolumeB, kIdB);
    ASSERT_EQ(CreatePoint(kR, kVolumeA), STATUS_SUCCESS);
    ASSERT_EQ(CreatePoint(kS, kVolumeA), STATUS_SUCCESS);
    ASSERT_EQ(CreatePoint(kT, kVolumeB), STATUS_SUCCESS);

    ASSERT_EQ(DeleteLink(kR), STATUS_SUCCESS);
    EXPECT_EQ(Query({kR, {}, {}}).first, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Query({{}, {}, kVolumeA}).second, (std::vector<Point>{{kS, kIdA, kVolumeA}}));
    EXPECT_EQ(Points(IOCTL_MOUNTMGR_DELETE_POINTS, {kR, {}, {}}).first, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Database()[kR], kIdA); // the database still remembers the letter
    ASSERT_EQ(CreatePoint(kR, kVolumeA), STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\R:"), kVolumeA);

    // S replaced by a link elsewhere: deleting A's points leaves it alone.
    ASSERT_EQ(DeleteLink(kS), STATUS_SUCCESS);
    ASSERT_EQ(MakeLink(kS, u"\\Device\\Elsewhere"), STATUS_SUCCESS);
    EXPECT_EQ(Points(IOCTL_MOUNTMGR_DELETE_POINTS, {{}, {}, kVolumeA}).second,
              (std::vector<Point>{{kR, kIdA, kVolumeA}}));
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\S:"), u"\\Device\\Elsewhere");

    // B's device goes: so do its point and its link, not its database value.
    b.Delete();
    EXPECT_EQ(Query({kT, {}, {}}).first, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(LinkTarget(u"\\GLOBAL??\\T:"));
    EXPECT_EQ(Database()[kT], kIdB);
}

// The database is a non-volatile key: after a reboot on the same folder its values are there, and the
// volume that arrives with the same id gets its letter back.
TEST(MountManagerDatabase, ValuesSurviveARebootAndGiveTheLetterBack) {
    std::string folder = (std::filesystem::temp_directory_path() / ("mountmgr-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(folder);
    auto boot = [&](const std::function<void(PDRIVER_OBJECT)>& body) {
        sim::Machine machine({folder});
        ASSERT_EQ(machine.LoadDriver(PLAIN_DRIVER_PATH, u"FakeVolumes"), STATUS_SUCCESS);
        HANDLE manager;
        ASSERT_EQ(OpenManager(GENERIC_READ | GENERIC_WRITE, &manager, u"\\Device\\MountPointManager"), STATUS_SUCCESS);
        body(machine.Driver(u"FakeVolumes"));
        ZwClose(manager);
        machine.Shutdown();
    };
    auto send = [](ULONG code, const Bytes& input) {
        HANDLE manager;
        EXPECT_EQ(OpenManager(GENERIC_READ | GENERIC_WRITE, &manager, u"\\Device\\MountPointManager"), STATUS_SUCCESS);
        NTSTATUS status = Send(manager, code, input, 0).Status;
        ZwClose(manager);
        return status;
    };
    boot([&](PDRIVER_OBJECT driver) {
        FakeVolume a;
        ASSERT_EQ(a.Create(driver, kVolumeA, kIdA), STATUS_SUCCESS);
        ASSERT_EQ(send(IOCTL_MOUNTMGR_CREATE_POINT, CreatePointInput(kR, kVolumeA)), STATUS_SUCCESS);
    });
    boot([&](PDRIVER_OBJECT driver) {
        EXPECT_EQ(Database()[kR], kIdA);
        EXPECT_FALSE(LinkTarget(u"\\GLOBAL??\\R:")); // links are not kept, only the database
        FakeVolume a;
        ASSERT_EQ(a.Create(driver, kVolumeA, kIdA), STATUS_SUCCESS);
        ASSERT_EQ(send(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, TargetNameInput(kVolumeA)), STATUS_SUCCESS);
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\R:"), kVolumeA);
        EXPECT_EQ(a.Created(), std::vector<std::u16string>{kR});
    });
    std::filesystem::remove_all(folder);
}

// Programs reach the device as "\\.\MountPointManager": users may open it for reading and query, only
// administrators (and SYSTEM) open it for writing, which the changing requests need.
TEST_F(MountManager, UsersQueryOnlyAdministratorsChangePoints) {
    AddVolume(kVolumeA, kIdA);
    ASSERT_EQ(CreatePoint(kR, kVolumeA), STATUS_SUCCESS);
    const sim::UserIdentity user{"bob", false, 1, {0x30002, 0}}, admin{"alice", true, 1, {0x30001, 0}};
    sim::UserProcess userProcess("app.exe", user), adminProcess("admin.exe", admin);
    userProcess.Run([&] {
        HANDLE handle;
        EXPECT_EQ(OpenManager(GENERIC_READ | GENERIC_WRITE, &handle), STATUS_ACCESS_DENIED);
        ASSERT_EQ(OpenManager(GENERIC_READ, &handle), STATUS_SUCCESS);
        Reply query = Send(handle, IOCTL_MOUNTMGR_QUERY_POINTS, PointInput({kR, {}, {}}), 4096);
        EXPECT_EQ(query.Status, STATUS_SUCCESS);
        EXPECT_EQ(ParsePoints(query), (std::vector<Point>{{kR, kIdA, kVolumeA}}));
        for (ULONG code :
             {IOCTL_MOUNTMGR_CREATE_POINT, IOCTL_MOUNTMGR_DELETE_POINTS, IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY}) {
            EXPECT_EQ(Send(handle, code, CreatePointInput(kS, kVolumeA), 4096).Status, STATUS_ACCESS_DENIED);
        }
        NtClose(handle);
    });
    EXPECT_FALSE(LinkTarget(u"\\GLOBAL??\\S:"));
    adminProcess.Run([&] {
        HANDLE handle;
        ASSERT_EQ(OpenManager(GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
        EXPECT_EQ(Send(handle, IOCTL_MOUNTMGR_CREATE_POINT, CreatePointInput(kS, kVolumeA), 0).Status, STATUS_SUCCESS);
        NtClose(handle);
    });
    EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\S:"), kVolumeA);
}

// A global letter is seen by the threads of every logon and by the system; a link in one logon's own
// directory only by that logon's threads, until the logon ends: its routines still find the link, and the
// links they leave go with the logon.
struct LogonEnd {
    static inline std::vector<LUID> Ended;
    static inline bool SawLink = false;
    static NTSTATUS Routine(PLUID logon) {
        Ended.push_back(*logon);
        SawLink = LinkTarget(u"\\Sessions\\0\\DosDevices\\00000000-0003ABCD\\P:").has_value();
        // The routine drops one link itself; the other is left to the system.
        DeleteLink(u"\\Sessions\\0\\DosDevices\\00000000-0003ABCD\\O:");
        return STATUS_SUCCESS;
    }
};

TEST_F(MountManager, GlobalLettersAreSeenByEveryLogonPrivateOnesByTheirOwn) {
    FakeVolume& a = AddVolume(kVolumeA, kIdA);
    FakeVolume& b = AddVolume(kVolumeB, kIdB);
    ASSERT_EQ(CreatePoint(kR, kVolumeA), STATUS_SUCCESS);
    const sim::UserIdentity first{"alice", false, 1, {0x3ABCD, 0}}, second{"bob", false, 1, {0x30002, 0}};
    sim::UserProcess one("one.exe", first), two("two.exe", second);
    auto open = [](const std::u16string& path) {
        HANDLE handle;
        NTSTATUS status = OpenManager(FILE_READ_ATTRIBUTES, &handle, path.c_str());
        if (NT_SUCCESS(status)) (ExGetPreviousMode() == UserMode ? NtClose : ZwClose)(handle);
        return status;
    };
    auto from = [&](sim::UserProcess* process, const std::u16string& path) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (process)
            process->Run([&] { status = open(path); });
        else
            status = open(path);
        return status;
    };
    // Each logon's directory is there once it has used "\??".
    ASSERT_EQ(from(&one, u"\\??\\R:"), STATUS_SUCCESS);
    ASSERT_EQ(from(&two, u"\\??\\R:"), STATUS_SUCCESS);
    for (const char16_t* letter : {u"P:", u"O:"}) {
        ASSERT_EQ(MakeLink(u"\\Sessions\\0\\DosDevices\\00000000-0003ABCD\\" + std::u16string(letter), kVolumeB),
                  STATUS_SUCCESS);
    }
    ASSERT_EQ(MakeLink(u"\\Sessions\\0\\DosDevices\\00000000-00030002\\N:", kVolumeB), STATUS_SUCCESS);
    struct Case {
        const char* Who;
        sim::UserProcess* Process;
        std::u16string Path;
        NTSTATUS Status;
        FakeVolume* Reached;
    };
    const Case cases[] = {
        {"first logon", &one, u"\\??\\R:", STATUS_SUCCESS, &a},
        {"second logon", &two, u"\\??\\R:", STATUS_SUCCESS, &a},
        {"system", nullptr, u"\\??\\R:", STATUS_SUCCESS, &a},
        {"first logon, through \\DosDevices", &one, kR, STATUS_SUCCESS, &a},
        {"first logon", &one, u"\\??\\P:", STATUS_SUCCESS, &b},
        {"second logon", &two, u"\\??\\P:", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {"system", nullptr, u"\\??\\P:", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {"second logon, through \\DosDevices", &two, u"\\DosDevices\\P:", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {"second logon", &two, u"\\??\\N:", STATUS_SUCCESS, &b},
        {"first logon", &one, u"\\??\\N:", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.Who) + " opening " + Narrow(test.Path));
        int opensA = a.Opens, opensB = b.Opens;
        EXPECT_EQ(from(test.Process, test.Path), test.Status);
        EXPECT_EQ(a.Opens - opensA, test.Reached == &a ? 1 : 0);
        EXPECT_EQ(b.Opens - opensB, test.Reached == &b ? 1 : 0);
    }

    ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(LogonEnd::Routine), STATUS_SUCCESS);
    LUID ending = first.LogonId;
    ASSERT_EQ(SeMarkLogonSessionForTerminationNotification(&ending), STATUS_SUCCESS);
    sim::EndLogonSession(first.LogonId);
    EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(LogonEnd::Routine), STATUS_SUCCESS);
    ASSERT_EQ(LogonEnd::Ended.size(), 1u);
    EXPECT_EQ(LogonEnd::Ended[0].LowPart, first.LogonId.LowPart);
    EXPECT_TRUE(LogonEnd::SawLink);
    for (const char16_t* letter : {u"\\??\\P:", u"\\??\\O:"})
        EXPECT_EQ(from(&one, letter), STATUS_OBJECT_NAME_NOT_FOUND) << Narrow(letter);
    EXPECT_EQ(from(&one, u"\\??\\R:"), STATUS_SUCCESS);
    EXPECT_EQ(from(&two, u"\\??\\N:"), STATUS_SUCCESS); // another logon's links stay
}

} // namespace
