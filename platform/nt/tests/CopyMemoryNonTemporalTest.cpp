#include <wdm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// The non-temporal copy at the alignments and lengths its branches split on: whole 64-byte lines
// from a 16-byte aligned target, a tail shorter than a line, a target off the 16-byte grid, and less than a
// line. Every byte of the range is the source's and none around it changes.
TEST(CopyMemoryNonTemporal, CopiesExactlyTheRangeAtEveryAlignment) {
    struct CopyCase {
        size_t Offset; // from a 64-byte aligned base
        size_t Length;
    };
    const CopyCase cases[] = {{0, 4096}, {0, 64}, {0, 100}, {16, 200}, {8, 4096}, {0, 63}, {3, 5}, {0, 0}};
    alignas(64) static unsigned char target[8192];
    std::vector<unsigned char> source(8192);
    for (size_t i = 0; i < source.size(); i++) source[i] = (unsigned char)(i * 7 + 1);
    for (const CopyCase& c : cases) {
        std::memset(target, 0xEE, sizeof(target));
        RtlCopyMemoryNonTemporal(target + c.Offset, source.data() + 1, c.Length);
        for (size_t i = 0; i < sizeof(target); i++) {
            bool inside = i >= c.Offset && i < c.Offset + c.Length;
            ASSERT_EQ(target[i], inside ? source[i - c.Offset + 1] : 0xEE)
                << "offset " << c.Offset << " length " << c.Length << " byte " << i;
        }
    }
}
