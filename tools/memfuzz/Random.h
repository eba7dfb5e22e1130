// The fuzzer's random numbers: xoshiro256** seeded through splitmix64, the same sequence for the same seed
// on every machine and library (no std:: distribution, whose results differ between implementations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace memfuzz {

class Random {
public:
    explicit Random(uint64_t seed) {
        for (uint64_t& word : m_State) {
            seed += 0x9E3779B97F4A7C15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }

    uint64_t Next() {
        uint64_t result = Rotate(m_State[1] * 5, 7) * 9;
        uint64_t t = m_State[1] << 17;
        m_State[2] ^= m_State[0];
        m_State[3] ^= m_State[1];
        m_State[1] ^= m_State[2];
        m_State[0] ^= m_State[3];
        m_State[2] ^= t;
        m_State[3] = Rotate(m_State[3], 45);
        return result;
    }

    // 0 .. bound - 1 (bound 0: 0).
    uint64_t Below(uint64_t bound) { return bound ? Next() % bound : 0; }
    uint64_t Between(uint64_t low, uint64_t high) { return low + Below(high - low + 1); }
    // True with the chance percent / 100.
    bool Chance(unsigned percent) { return Below(100) < percent; }
    // An index chosen by the weights.
    size_t Weighted(const std::vector<unsigned>& weights) {
        uint64_t total = 0;
        for (unsigned w : weights) total += w;
        uint64_t pick = Below(total);
        for (size_t i = 0; i < weights.size(); i++) {
            if (pick < weights[i]) return i;
            pick -= weights[i];
        }
        return weights.size() - 1;
    }
    void Fill(uint8_t* bytes, size_t length) {
        for (size_t i = 0; i < length; i++) bytes[i] = (uint8_t)Next();
    }

private:
    static uint64_t Rotate(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t m_State[4];
};

} // namespace memfuzz
