/*
 * SHA-1 compression and padding. Blocks are processed straight from the
 * caller's buffer when a whole block is available, so only the tail of an
 * update is copied into the context.
 */
#include "shm_sha1.h"

#include <cstring>

namespace {

// n is always 1, 5 or 30 here, so both shifts stay below 32.
constexpr uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// SHA-1 reads message words big-endian, whatever the host order.
constexpr uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Expands the 16 input words to 80, runs four 20-round stages with their own function and
// constant, then adds the result into state.
void sha1_block(uint32_t state[5], const uint8_t *block)
{
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = load_be32(block + 4 * t);
    for (int t = 16; t < 80; t++)
        w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            // This stage selects bits of c or d according to b.
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            // This stage takes the per-bit majority of b, c and d.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t tmp = rol(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = tmp;
    }
    // The block's output is added to the previous state, not stored in its place.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

void shm_sha1_init(shm_sha1_ctx *ctx)
{
    static constexpr uint32_t iv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                       0xC3D2E1F0};
    std::memcpy(ctx->state, iv, sizeof(iv));
    ctx->length = 0;
    ctx->buf_len = 0;
}

void shm_sha1_update(shm_sha1_ctx *ctx, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Counts every byte fed, including those only buffered, because the padding needs the total
    // length.
    ctx->length += len;

    // A partial block is topped up first. For example, with buf_len 60 and len 70, 4 bytes
    // complete the buffered block, 64 bytes are hashed in place, and 2 bytes stay buffered.
    if (ctx->buf_len > 0) {
        size_t take = SHM_SHA1_BLOCK_LEN - ctx->buf_len;
        if (take > len)
            take = len;
        std::memcpy(ctx->buf + ctx->buf_len, p, take);
        ctx->buf_len += take;
        p += take;
        len -= take;
        // The input ran out before the block filled, so it waits for the next update.
        if (ctx->buf_len < SHM_SHA1_BLOCK_LEN)
            return;
        sha1_block(ctx->state, ctx->buf);
        ctx->buf_len = 0;
    }
    for (; len >= SHM_SHA1_BLOCK_LEN; p += SHM_SHA1_BLOCK_LEN, len -= SHM_SHA1_BLOCK_LEN)
        sha1_block(ctx->state, p);
    // At most 63 bytes remain here, which keeps buf_len < 64.
    if (len > 0) {
        std::memcpy(ctx->buf, p, len);
        ctx->buf_len = len;
    }
}

void shm_sha1_final(shm_sha1_ctx *ctx, uint8_t digest[SHM_SHA1_DIGEST_LEN])
{
    // Multiplying by 8 keeps the bit count modulo 2^64, as the padding format stores it.
    uint64_t bits = ctx->length * 8;

    /* 0x80, zeros up to 56 mod 64, then the bit length big-endian. */
    ctx->buf[ctx->buf_len++] = 0x80;
    // With more than 56 bytes used after the 0x80, the 8-byte length cannot fit, so one extra
    // block is hashed. buf_len 55 fits exactly; buf_len 56 needs the extra block.
    if (ctx->buf_len > 56) {
        std::memset(ctx->buf + ctx->buf_len, 0, SHM_SHA1_BLOCK_LEN - ctx->buf_len);
        sha1_block(ctx->state, ctx->buf);
        ctx->buf_len = 0;
    }
    std::memset(ctx->buf + ctx->buf_len, 0, 56 - ctx->buf_len);
    for (int i = 0; i < 8; i++)
        ctx->buf[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
    sha1_block(ctx->state, ctx->buf);

    // The digest is the five state words written big-endian.
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = (uint8_t)(ctx->state[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(ctx->state[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(ctx->state[i] >> 8);
        digest[4 * i + 3] = (uint8_t)ctx->state[i];
    }
    /* The context may have held key bytes of the dictionary. */
    explicit_bzero(ctx, sizeof(*ctx));
}
