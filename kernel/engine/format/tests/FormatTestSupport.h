// Common ground of the formatter tests: a running machine (the formatters read the system time), the
// driver allocator, and a check that no formatter buffer outlives the test.
#pragma once

#include "LibraryState.h"
#include "PoolTags.h"
#include "MemoryStore.h"

#include <sim/Machine.h>
#include <sim/Pool.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

class FormatterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Machine = std::make_unique<sim::Machine>();
        PoolAllocateRoutine = AllocatePoolBlock;
        PoolFreeRoutine = FreePoolBlock;
    }
    void TearDown() override {
        sim::ClearPoolFaults();
        EXPECT_TRUE(sim::LivePoolBlocks(sim::TagText(TAG_FORMAT)).empty()) << "a formatter buffer was not freed";
        m_Machine.reset();
    }

private:
    std::unique_ptr<sim::Machine> m_Machine;
};

constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t TiB = 1ull << 40;

inline std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
