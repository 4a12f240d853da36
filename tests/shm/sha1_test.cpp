/*
 * SHA-1 against the FIPS 180-4 / NIST example vectors, and the property
 * that the digest does not depend on how the input is split into updates
 * (the content hash feeds one key at a time).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shm_sha1.h"
#include "shm_util.h"

namespace {

// Digests the input in a single update and returns 40 hex characters; the hex buffer has no
// terminating NUL, so the string is built with an explicit length.
std::string sha1_hex(const std::string &data)
{
    shm_sha1_ctx ctx;
    uint8_t digest[SHM_SHA1_DIGEST_LEN];
    char hex[2 * SHM_SHA1_DIGEST_LEN];
    shm_sha1_init(&ctx);
    shm_sha1_update(&ctx, data.data(), data.size());
    shm_sha1_final(&ctx, digest);
    shm_hex_dump(hex, digest, sizeof(digest));
    return std::string(hex, sizeof(hex));
}

// Feeds the input in pieces taken cyclically: with {3, 61, 64, 7} the updates are 3, 61, 64, 7, 3,
// ... bytes, the last one clipped to what remains. pieces must not be empty, and empty data makes
// no update call at all.
std::string sha1_hex_split(const std::string &data, const std::vector<size_t> &pieces)
{
    shm_sha1_ctx ctx;
    uint8_t digest[SHM_SHA1_DIGEST_LEN];
    char hex[2 * SHM_SHA1_DIGEST_LEN];
    shm_sha1_init(&ctx);
    size_t at = 0, i = 0;
    while (at < data.size()) {
        size_t n = std::min(pieces[i++ % pieces.size()], data.size() - at);
        shm_sha1_update(&ctx, data.data() + at, n);
        at += n;
    }
    shm_sha1_final(&ctx, digest);
    shm_hex_dump(hex, digest, sizeof(digest));
    return std::string(hex, sizeof(hex));
}

}  // namespace

TEST(Sha1, FipsVectors)
{
    struct {
        std::string input;
        const char *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"ba", "6c0596b8ac609191181a90517d51c0b486f23799"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sha1_hex(c.input), c.digest) << "input length " << c.input.size();
}

TEST(Sha1, DigestIndependentOfUpdateSplit)
{
    /* Lengths around the padding boundaries (55, 56, 63, 64, 119, 120). */
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000}) {
        std::string data(len, '\0');
        // i * 131 + 7 wraps modulo 256, so the bytes take many values, NUL included.
        for (size_t i = 0; i < len; i++)
            data[i] = (char)(i * 131 + 7);
        std::string whole = sha1_hex(data);
        // Feeding one byte at a time, uneven pieces that straddle 64-byte block edges, and exact
        // blocks must all give the one-update digest.
        EXPECT_EQ(sha1_hex_split(data, {1}), whole) << len;
        EXPECT_EQ(sha1_hex_split(data, {3, 61, 64, 7}), whole) << len;
        EXPECT_EQ(sha1_hex_split(data, {64}), whole) << len;
    }
}

TEST(Sha1, FinalWipesContext)
{
    shm_sha1_ctx ctx;
    uint8_t digest[SHM_SHA1_DIGEST_LEN];
    shm_sha1_init(&ctx);
    shm_sha1_update(&ctx, "secret key", 10);
    shm_sha1_final(&ctx, digest);
    shm_sha1_ctx zero;
    std::memset(&zero, 0, sizeof(zero));
    // The whole context, buffered input bytes included, must be zero after final.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);
}
