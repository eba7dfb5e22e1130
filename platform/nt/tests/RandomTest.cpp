// The system's random source.
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Two 64-byte draws from the system-preferred generator must both succeed, be not all zero and
// differ from each other.
TEST(Random, SystemPreferredGenerator) {
    UCHAR a[64] = {}, b[64] = {}, zero[64] = {};
    ASSERT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    ASSERT_EQ(BCryptGenRandom(nullptr, b, sizeof(b), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    EXPECT_NE(std::memcmp(a, zero, sizeof(a)), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
    // A zero-length request with no buffer succeeds. A null handle needs the flag, a null buffer
    // needs zero length, and an explicit handle must not come with the flag.
    EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 0, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    EXPECT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 8, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGenRandom((BCRYPT_ALG_HANDLE)1, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              STATUS_INVALID_PARAMETER);
}

} // namespace
