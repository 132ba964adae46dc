#include "unpack/xz/xz_layers.h"

// Built at run time rather than stored in the image; zero-initialised data.
uint32_t crc_lookup_table[256];

void build_crc_lookup_table(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ ((c & 1) != 0 ? 0xEDB88320u : 0u);
        crc_lookup_table[i] = c;
    }
}

uint32_t accumulate_crc32(const uint8_t *bytes, uint32_t length, uint32_t crc)
{
    if (length == 0)
        return crc;
    uint32_t c = ~crc;
    for (uint32_t i = 0; i < length; ++i)
        c = crc_lookup_table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}
