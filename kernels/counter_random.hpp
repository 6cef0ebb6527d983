// A random stream per photon, keyed by (seed, stream, index).
//
// A Monte Carlo that splits its photons across threads gives the same bits
// for any number of threads only if each photon's random numbers depend on
// the photon alone: the key is hashed (splitmix64's finaliser, three rounds
// that mix the seed, the stream and the index into one word) and seeds a
// small generator of its own (xoshiro256**, D. Blackman and S. Vigna,
// "Scrambled linear pseudorandom number generators", ACM Trans. Math. Softw.
// 47 (2021) 36).  Streams of different keys are as independent as the hash
// makes their seeds; a photon draws a few hundred numbers at most, far below
// the generator's period.
#pragma once

#include <cstdint>

namespace tessik {

inline constexpr std::uint64_t splitmix64(std::uint64_t& state) noexcept {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

class CounterRandom {
public:
    CounterRandom(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) noexcept {
        std::uint64_t h = seed;
        std::uint64_t key = splitmix64(h) ^ stream;
        key = splitmix64(key) ^ index;
        std::uint64_t state = splitmix64(key);
        for (auto& word : s_) word = splitmix64(state);
    }

    std::uint64_t next() noexcept {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform on the open interval (0, 1): 53 bits and a half step, so that
    // log(uniform()) is always finite.
    double uniform() noexcept { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

private:
    static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

}  // namespace tessik
