// A small deterministic generator for the simulated world: xorshift64* with
// Box-Muller, so that a seed gives the same clock wander and the same pulse
// jitter with every standard library.  Each user salts the seed, so that one
// seed drives independent streams.
#ifndef HORLO_SIMRNG_H
#define HORLO_SIMRNG_H

#include <cmath>
#include <cstdint>

class SimRng {
public:
    SimRng() = default;
    SimRng(unsigned long seed, uint64_t salt) { reseed(seed, salt); }

    void reseed(unsigned long seed, uint64_t salt)
    {
        state_ = static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ULL + salt;
        if (state_ == 0)
            state_ = 1;
        spare_valid_ = false;
    }
    // In (0, 1]: never 0, so the logarithm stays finite.
    double uniform() { return (static_cast<double>(next() >> 11) + 1.0) / 9007199254740992.0; }
    // Standard normal.
    double gauss()
    {
        if (spare_valid_) {
            spare_valid_ = false;
            return spare_;
        }
        double u1 = uniform(), u2 = uniform();
        double r = std::sqrt(-2.0 * std::log(u1));
        spare_ = r * std::sin(2 * M_PI * u2);
        spare_valid_ = true;
        return r * std::cos(2 * M_PI * u2);
    }

private:
    uint64_t next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DULL;
    }

    uint64_t state_ = 1;
    double spare_ = 0;
    bool spare_valid_ = false;
};

#endif
