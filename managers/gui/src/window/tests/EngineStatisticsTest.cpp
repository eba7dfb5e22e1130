// The engine's statistics key read through the Win32 layer of a running machine: the four values as the
// engine writes them, and every way the key can fail to answer counted as no statistics.
#include "EngineStatistics.h"

#include <sim/Machine.h>
#include <sim/User.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

// The writer must be an administrator and the reader a standard user, so the reading path is
// tested with a standard user's rights.
const sim::UserIdentity kAlice{"alice", false, 2, {0x7101, 0}};
const sim::UserIdentity kAdmin{"ann", true, 2, {0x7103, 0}};

void RunAs(const sim::UserIdentity& user, const std::function<void()>& body) {
    sim::UserProcess process("memgui.exe", user);
    process.Run(body);
}

// The size is given separately from the 8-byte value, so a case can store fewer bytes than a QWORD
// holds.
void SetValue(HKEY key, const char16_t* name, DWORD type, uint64_t value, DWORD size) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(&value), size), ERROR_SUCCESS);
}

// Writes the key as an administrator: the values given, each as REG_QWORD unless its type says otherwise.
struct TValue {
    const char16_t* Name;
    DWORD Type;
    uint64_t Value;
    DWORD Size;
};
void WriteKey(std::initializer_list<TValue> values) {
    RunAs(kAdmin, [&] {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kStatisticsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // Clearing all four names first means each case holds exactly the values it lists, with
        // none left from an earlier case; deleting a value that is absent is allowed to fail.
        for (const char16_t* name : {u"DiskRead", u"DiskWrite", u"MemoryRead", u"MemoryWrite"})
            RegDeleteValueW(key, name);
        for (const TValue& value : values) SetValue(key, value.Name, value.Type, value.Value, value.Size);
        RegCloseKey(key);
    });
}

std::optional<TEngineCounters> ReadAsUser() {
    std::optional<TEngineCounters> read;
    // The read runs inside the standard user's process, so that user's access to the key applies.
    RunAs(kAlice, [&] { read = ReadEngineStatistics(); });
    return read;
}

class EngineStatistics : public ::testing::Test {
protected:
    sim::Machine Machine;
};

TEST_F(EngineStatistics, TheFourCountersAreReadByAStandardUser) {
    WriteKey({{u"DiskRead", REG_QWORD, 1, 8},
              {u"DiskWrite", REG_QWORD, 2, 8},
              {u"MemoryRead", REG_QWORD, 0x123456789ABCull, 8},
              {u"MemoryWrite", REG_QWORD, ~0ull, 8}});
    // One value needs more than 32 bits and one has every bit set, so a value cut to 32 bits or
    // read as signed would not match.
    EXPECT_EQ(ReadAsUser(), (TEngineCounters{1, 2, 0x123456789ABCull, ~0ull}));
}

TEST_F(EngineStatistics, AKeyThatCannotBeReadWholeIsNoStatistics) {
    // Each test gets a new machine, so at this point the key has not been created.
    EXPECT_EQ(ReadAsUser(), std::nullopt) << "no key: the engine is not running";
    struct Case {
        const char* name;
        std::initializer_list<TValue> values;
    } cases[] = {
        {"a value missing",
         {{u"DiskRead", REG_QWORD, 1, 8}, {u"DiskWrite", REG_QWORD, 2, 8}, {u"MemoryRead", REG_QWORD, 3, 8}}},
        {"a value of another type",
         {{u"DiskRead", REG_QWORD, 1, 8},
          {u"DiskWrite", REG_DWORD, 2, 4},
          {u"MemoryRead", REG_QWORD, 3, 8},
          {u"MemoryWrite", REG_QWORD, 4, 8}}},
        {"a value too short",
         {{u"DiskRead", REG_QWORD, 1, 4},
          {u"DiskWrite", REG_QWORD, 2, 8},
          {u"MemoryRead", REG_QWORD, 3, 8},
          {u"MemoryWrite", REG_QWORD, 4, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteKey(c.values);
        EXPECT_EQ(ReadAsUser(), std::nullopt);
    }
}

} // namespace
