#include "unpack/xz/xz_layers.h"

// Built at run time rather than stored in the image; zero-initialised data.
uint32_t crc_lookup_table[256];

namespace {

constexpr uint32_t CRC32_POLY = 0xEDB88320u;   // reflected: bit 31 is x^0
constexpr uint32_t CRC_LANE_THRESHOLD = 1024;  // below this one lane is quicker
// Lanes side by side: as many as the registers hold (32-bit ARM and x86
// have few; 64-bit hosts have twice as many).
constexpr uint32_t CRC_LANES = sizeof(void *) == 8 ? 8 : 4;

// a x b modulo the CRC polynomial, both reflected.
uint32_t multiply_mod_poly(uint32_t a, uint32_t b)
{
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0)
      product ^= b;
    b = (b >> 1) ^ (CRC32_POLY & (0u - (b & 1)));
  }
  return product;
}

// x^(8 n) modulo the polynomial: what n zero bytes do to a CRC register.
uint32_t zero_bytes_operator(uint32_t n)
{
  uint32_t result = 1u << 31;  // x^0
  uint32_t power = 1u << 23;   // x^8
  while (n != 0) {
    if ((n & 1) != 0)
      result = multiply_mod_poly(result, power);
    power = multiply_mod_poly(power, power);
    n >>= 1;
  }
  return result;
}

}  // namespace

void build_crc_lookup_table(void)
{
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c >> 1) ^ ((c & 1) != 0 ? CRC32_POLY : 0u);
    crc_lookup_table[i] = c;
  }
}

// Table-driven, one byte a step. A long range is taken as CRC_LANES lanes
// side by side, whose registers are independent (the table lookups overlap
// instead of waiting on each other), and joined at the end: the register is
// linear in its start value and the data, so each lane's register is
// shifted over the bytes of the next lane by multiplying with x^(8 n).
uint32_t accumulate_crc32(const uint8_t *bytes, uint32_t length, uint32_t crc)
{
  if (length == 0)
    return crc;
  const uint32_t *const table = crc_lookup_table;
  uint32_t c = ~crc;
  uint32_t i = 0;
  if (length >= CRC_LANE_THRESHOLD) {
    const uint32_t lane = length / CRC_LANES / 8 * 8;
    uint32_t r[CRC_LANES] = {c};
    for (uint32_t k = 0; k < lane; k += 8) {
#if !XZ_IMAGE_PATHS && (defined(__x86_64__) || defined(__aarch64__))
      // Eight bytes of each lane at once, taken one byte a step.
      uint64_t w[CRC_LANES];
#pragma GCC unroll 8
      for (uint32_t j = 0; j < CRC_LANES; ++j)
        __builtin_memcpy(&w[j], bytes + j * lane + k, 8);
#pragma GCC unroll 8
      for (uint32_t b = 0; b < 8; ++b) {
#pragma GCC unroll 8
        for (uint32_t j = 0; j < CRC_LANES; ++j)
          r[j] = table[(r[j] ^ static_cast<uint32_t>(w[j] >> (8 * b))) & 0xFF] ^ (r[j] >> 8);
      }
#else
#pragma GCC unroll 8
      for (uint32_t b = 0; b < 8; ++b) {
#pragma GCC unroll 8
        for (uint32_t j = 0; j < CRC_LANES; ++j)
          r[j] = table[(r[j] ^ bytes[j * lane + k + b]) & 0xFF] ^ (r[j] >> 8);
      }
#endif
    }
    const uint32_t shift = zero_bytes_operator(lane);
    c = r[0];
    for (uint32_t j = 1; j < CRC_LANES; ++j)
      c = multiply_mod_poly(shift, c) ^ r[j];
    i = CRC_LANES * lane;
  }
  for (; i < length; ++i)
    c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}
