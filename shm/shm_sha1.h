/*
 * SHA-1 (FIPS 180-4) for the dictionary's content hash.
 *
 * The context lives on the caller's stack: shm_sha1_init() starts it,
 * shm_sha1_update() feeds any number of bytes in any split, and
 * shm_sha1_final() writes the 20-byte digest and wipes the context.
 * Invariant: buf_len < 64 between calls; `length` counts all bytes fed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SHM_SHA1_DIGEST_LEN = 20;
constexpr size_t SHM_SHA1_BLOCK_LEN = 64;

struct shm_sha1_ctx {
    uint32_t state[5];
    uint64_t length;                   /* bytes fed so far */
    uint8_t buf[SHM_SHA1_BLOCK_LEN];   /* partial block */
    size_t buf_len;
};

void shm_sha1_init(shm_sha1_ctx *ctx);
void shm_sha1_update(shm_sha1_ctx *ctx, const void *data, size_t len);
void shm_sha1_final(shm_sha1_ctx *ctx, uint8_t digest[SHM_SHA1_DIGEST_LEN]);
