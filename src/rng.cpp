/*
 * Generates random words with a ChaCha block function. chacha_block computes one 16-word block
 * from a key, a 64-bit counter and a 64-bit nonce, and ChaCha12Rng::refill computes four 12-round
 * blocks at once into the generator's buffer, advancing its counter. pcg32_expand_key turns a
 * 64-bit seed into a key deterministically. make_rng keys unseeded generators from a per-thread
 * stream that was itself keyed once from std::random_device.
 */
#include "rng.hpp"

#include <bit>
#include <cstring>
#include <random>

namespace velmora {

namespace {

// The four constant words that open every block's state, in words 0 to 3.
constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Mixes four state words in place with 32-bit add, xor and left-rotate steps by 16, 12, 8 and 7
// bits; unsigned arithmetic wraps modulo 2^32.
inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d = std::rotl(d ^ a, 16);
  c += d;
  b = std::rotl(b ^ c, 12);
  a += b;
  d = std::rotl(d ^ a, 8);
  c += d;
  b = std::rotl(b ^ c, 7);
}

// The per-thread stream behind unseeded generators, keyed once from the OS entropy source.
ChaCha12Rng& thread_entropy_rng() {
  // The lambda runs once per thread, on its first call; later calls in that thread continue the
  // same stream.
  thread_local ChaCha12Rng rng = [] {
    std::random_device device;  // getrandom(2) on Linux
    ChaChaKey key;
    for (auto& word : key) word = static_cast<std::uint32_t>(device());
    return ChaCha12Rng(key);
  }();
  return rng;
}

}  // namespace

void chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t nonce, int rounds,
                  std::uint32_t out[16]) {
  // State layout: constants in words 0 to 3, the eight key words in 4 to 11, the counter's low
  // then high half in 12 and 13, and the nonce's low then high half in 14 and 15; a counter of
  // 0x100000002 gives words 2 and 1.
  std::uint32_t input[16] = {kSigma[0],
                             kSigma[1],
                             kSigma[2],
                             kSigma[3],
                             key[0],
                             key[1],
                             key[2],
                             key[3],
                             key[4],
                             key[5],
                             key[6],
                             key[7],
                             static_cast<std::uint32_t>(counter),
                             static_cast<std::uint32_t>(counter >> 32),
                             static_cast<std::uint32_t>(nonce),
                             static_cast<std::uint32_t>(nonce >> 32)};
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = input[i];
  // Each pass is a column round over the four columns followed by a diagonal round, so `rounds`
  // counts single rounds and 12 means six passes.
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  // The output is the mixed state plus the starting state, word by word, modulo 2^32.
  for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
}

ChaChaKey pcg32_expand_key(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  std::uint64_t state = seed;
  ChaChaKey key;
  // Steps a 64-bit linear congruential state once per key word and outputs a xorshift of it
  // rotated right by its top five bits, so equal seeds always give equal keys.
  for (auto& word : key) {
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
  return key;
}

namespace {

// The four blocks of a refill side by side: lane l of every word belongs to block l, so each
// step of a round is one operation over four lanes, which the compiler turns into vector
// instructions. The same arithmetic as chacha_block, block by block.
constexpr std::size_t kLanes = 4;
using Lanes = std::uint32_t[kLanes];

inline void lanes_quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  for (std::size_t l = 0; l < kLanes; ++l) {
    a[l] += b[l];
    d[l] = std::rotl(d[l] ^ a[l], 16);
    c[l] += d[l];
    b[l] = std::rotl(b[l] ^ c[l], 12);
    a[l] += b[l];
    d[l] = std::rotl(d[l] ^ a[l], 8);
    c[l] += d[l];
    b[l] = std::rotl(b[l] ^ c[l], 7);
  }
}

}  // namespace

void ChaCha12Rng::refill() {
  // The buffer holds exactly four blocks of sixteen words, one per lane.
  static_assert(kBufferWords == 16 * kLanes);
  Lanes input[16];
  for (std::size_t l = 0; l < kLanes; ++l) {
    for (std::size_t i = 0; i < 4; ++i) input[i][l] = kSigma[i];
    for (std::size_t i = 0; i < 8; ++i) input[4 + i][l] = key_[i];
    // Lane l uses counter counter_ + l, so a refill at counter_ 8 computes blocks 8, 9, 10 and 11
    // and leaves counter_ at 12; each lane equals chacha_block(key_, counter_ + l, 0, 12, ...).
    const std::uint64_t counter = counter_ + l;
    input[12][l] = static_cast<std::uint32_t>(counter);
    input[13][l] = static_cast<std::uint32_t>(counter >> 32);
    input[14][l] = 0;  // the nonce
    input[15][l] = 0;
  }
  Lanes x[16];
  std::memcpy(x, input, sizeof(x));
  for (int round = 0; round < 12; round += 2) {
    lanes_quarter_round(x[0], x[4], x[8], x[12]);
    lanes_quarter_round(x[1], x[5], x[9], x[13]);
    lanes_quarter_round(x[2], x[6], x[10], x[14]);
    lanes_quarter_round(x[3], x[7], x[11], x[15]);
    lanes_quarter_round(x[0], x[5], x[10], x[15]);
    lanes_quarter_round(x[1], x[6], x[11], x[12]);
    lanes_quarter_round(x[2], x[7], x[8], x[13]);
    lanes_quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (std::size_t l = 0; l < kLanes; ++l) {
    // Block l lands in words 16l to 16l+15, so the buffer reads as the four blocks in counter
    // order.
    for (std::size_t i = 0; i < 16; ++i) buffer_[16 * l + i] = x[i][l] + input[i][l];
  }
  counter_ += kLanes;
  // Resetting index_ makes the next read start at the first word of the new blocks.
  index_ = 0;
}

ChaCha12Rng make_rng(std::optional<std::uint64_t> seed) {
  if (seed) return ChaCha12Rng(pcg32_expand_key(*seed));
  ChaCha12Rng& source = thread_entropy_rng();
  ChaChaKey key;
  // Unseeded generators take their key from the thread's stream, so random_device is read only
  // once per thread and two calls in one thread get different keys.
  for (auto& word : key) word = source.next_u32();
  return ChaCha12Rng(key);
}

}  // namespace velmora
