// The host's Mersenne Twister (MT19937, 32-bit), the same sequence as
// std::mt19937 for the same seed, made a whole state of 624 outputs at a
// time: one pass updates the state, a second tempers it into a block that
// the draws then read in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wd {

class MersenneTwister {
public:
    static constexpr std::size_t state_size = 624;

    explicit MersenneTwister(std::uint32_t seed) { this->seed(seed); }
    void seed(std::uint32_t s);
    std::uint32_t operator()() {
        if (next_ == state_size) refill();
        return block_[next_++];
    }
    // Fills out[0..n) with uniform numbers in (0, 1) of 53 bits, each from two
    // draws a and b as (a/32 * 2^26 + b/64) / 2^53; a pair that gives 0 is
    // skipped.
    void uniform(double* out, std::size_t n);

private:
    void refill();
    std::uint32_t state_[state_size];
    std::uint32_t block_[state_size];
    std::size_t next_ = state_size;
};

}  // namespace wd
