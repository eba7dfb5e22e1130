// The baselines' host memory: it starts on a page as the machine's frames do (a read into memory 16 bytes
// past a page, where a malloc'd block starts, runs at half the rate) and is in the state the engine's side
// measures into: new memory has no page yet, touched memory has every page.
#include "HostBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(HostBuffer, StartsOnAPageInTheStateAsked) {
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    struct Case {
        uint64_t Bytes;
        bool Touched;
    };
    for (Case c : {Case{64 * page + 1, false}, Case{64 * page + 1, true}, Case{1, true}}) {
        HostBuffer buffer(c.Bytes, c.Touched);
        ASSERT_NE(buffer.Data(), nullptr);
        EXPECT_EQ((uintptr_t)buffer.Data() % page, 0u) << c.Bytes;
        uint64_t pages = (c.Bytes + page - 1) / page;
        std::vector<unsigned char> resident(pages);
        ASSERT_EQ(mincore(buffer.Data(), c.Bytes, resident.data()), 0);
        uint64_t there = 0;
        for (unsigned char flags : resident) there += flags & 1;
        EXPECT_EQ(there, c.Touched ? pages : 0) << c.Bytes << (c.Touched ? " touched" : " new");
    }
}

} // namespace
