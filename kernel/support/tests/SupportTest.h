// Fixtures of the support library's tests: a running machine, and no 'X'-tagged pool left at the end.
#pragma once

#include "LibraryState.h"
#include "LookasidePool.h"

#include <sim/Machine.h>
#include <sim/Pool.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

inline std::string DescribeBlocks(const std::vector<sim::PoolBlockInfo>& blocks) {
    std::ostringstream text;
    for (const auto& block : blocks) text << " '" << sim::TagText(block.Tag) << "' " << block.Size << " bytes;";
    return text.str();
}

// Boots a machine for each test; at the end the library's blocks must all be gone.
class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Machine = std::make_unique<sim::Machine>();
        PoolAllocateRoutine = AllocatePoolBlock;
        PoolFreeRoutine = FreePoolBlock;
    }

    void TearDown() override {
        sim::ClearPoolFaults();
        Release();
        auto left = sim::LivePoolBlocks("X");
        EXPECT_TRUE(left.empty()) << "library pool left:" << DescribeBlocks(left);
        m_Machine.reset();
    }

    // What the test's fixture built, released before the pool check.
    virtual void Release() {}

    sim::Machine& Machine() { return *m_Machine; }

private:
    std::unique_ptr<sim::Machine> m_Machine;
};

// A machine with the allocator installed and the three lookaside pools made, as after a start.
class PoolsTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(CreateLookasidePools(), STATUS_SUCCESS);
    }
    void Release() override { DeleteLookasidePools(); }
};

inline std::u16string Text(PCUNICODE_STRING String) {
    return String && String->Buffer ? std::u16string(String->Buffer, String->Length / sizeof(WCHAR)) : std::u16string();
}
