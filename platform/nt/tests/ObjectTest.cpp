// The object namespace: devices, symbolic links, the DOS device directory.
#include "EchoControl.h"

#include <sim/Machine.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string NameOf(PVOID object) {
    ULONG needed = 0;
    EXPECT_EQ(ObQueryNameString(object, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
    std::string buffer(needed, '\0');
    auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data());
    EXPECT_EQ(ObQueryNameString(object, info, needed, &needed), STATUS_SUCCESS);
    return std::u16string(info->Name.Buffer, info->Name.Length / 2);
}

class Namespace : public ::testing::Test {
protected:
    sim::Machine machine;
};

TEST_F(Namespace, LinksResolveThroughTheDosDeviceDirectoryCaseInsensitively) {
    ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"Echo"), STATUS_SUCCESS);
    for (const char16_t* path : {u"\\??\\Echo", u"\\DosDevices\\ECHO", u"\\GLOBAL??\\echo", u"\\device\\echo"}) {
        SCOPED_TRACE(std::string(path, path + std::char_traits<char16_t>::length(path)));
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        PFILE_OBJECT file;
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
        EXPECT_EQ(device, machine.Driver(u"Echo")->DeviceObject);
        EXPECT_EQ(NameOf(device), u"\\Device\\Echo");
        EXPECT_EQ(NameOf(machine.Driver(u"Echo")), u"\\Driver\\Echo");
        ObDereferenceObject(file);
    }
}

TEST_F(Namespace, LinkLifecycle) {
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\Probe");
    UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\Nowhere");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    UNICODE_STRING open = RTL_CONSTANT_STRING(u"\\DosDevices\\PROBE");
    EXPECT_EQ(IoGetDeviceObjectPointer(&open, FILE_READ_DATA, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND)
        << "the link resolves to its missing target";
    UNICODE_STRING global = RTL_CONSTANT_STRING(u"\\GLOBAL??\\probe");
    EXPECT_EQ(IoDeleteSymbolicLink(&global), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING badPath = RTL_CONSTANT_STRING(u"\\NoDirectory\\Probe");
    EXPECT_EQ(IoCreateSymbolicLink(&badPath, &target), STATUS_OBJECT_PATH_NOT_FOUND);
}

} // namespace
