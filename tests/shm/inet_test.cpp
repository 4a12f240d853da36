/*
 * Address key grammar: one table of texts with the expected result, family,
 * network and prefix length. Expected networks are written in canonical
 * form and converted with the C library, whose grammar differs from ours
 * only outside these canonical texts.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "shm_inet.h"

namespace {

// rc is 0 for an exact network, -4 for accepted text with host bits set (the network is masked),
// and -1 for rejected text. For -1 the other fields are not checked.
struct cidr_case {
    const char *text;
    int64_t rc;           /* 0, -4 or -1 */
    uint64_t family;      /* when accepted */
    const char *network;  /* canonical network address */
    int prefix;           /* prefix length */
};

constexpr uint64_t V4 = SHM_AF_INET;
constexpr uint64_t V6 = SHM_AF_INET6;

const cidr_case cidr_cases[] = {
    /* host bits and masks */
    {"10.0.0.1/8", -4, V4, "10.0.0.0", 8},
    {"10.0.0.0/8", 0, V4, "10.0.0.0", 8},
    {"192.0.2.7", 0, V4, "192.0.2.7", 32},
    {"192.0.2.7/32", 0, V4, "192.0.2.7", 32},
    {"192.0.2.255/25", -4, V4, "192.0.2.128", 25},
    {"2001:db8::1", 0, V6, "2001:db8::1", 128},
    {"2001:db8::1/32", -4, V6, "2001:db8::", 32},
    {"2001:db8:ff00::/39", -4, V6, "2001:db8:fe00::", 39},
    {"1:2:3:4:5:6:7:8/64", -4, V6, "1:2:3:4::", 64},
    {"0.0.0.0/0", 0, V4, "0.0.0.0", 0},
    {"::/0", 0, V6, "::", 0},
    {"1.2.3.4/0", -4, V4, "0.0.0.0", 0},
    {"ffff::/0", -4, V6, "::", 0},
    /* dotted quads */
    {"1..2.3", 0, V4, "1.0.2.3", 32},
    {"...", 0, V4, "0.0.0.0", 32},
    {"010.1.1.1", 0, V4, "10.1.1.1", 32},
    {"000255.0.0.1", 0, V4, "255.0.0.1", 32},
    {"1.2.3", -1, 0, nullptr, 0},
    {"1.2.3.4.5", -1, 0, nullptr, 0},
    {"256.1.1.1", -1, 0, nullptr, 0},
    {"1.2.3.2560", -1, 0, nullptr, 0},
    {"255.255.255.255", -1, 0, nullptr, 0},
    {"255.255.255.255/32", -1, 0, nullptr, 0},
    {"255.255.255.255/0", -1, 0, nullptr, 0},
    {"0x1.2.3.4", -1, 0, nullptr, 0},
    /* prefix part */
    {"1.2.3.4/", -1, 0, nullptr, 0},
    {"1.2.3.4/+8", -1, 0, nullptr, 0},
    {"1.2.3.4/-8", -1, 0, nullptr, 0},
    {"1.2.3.4/33", -1, 0, nullptr, 0},
    {"::/129", -1, 0, nullptr, 0},
    {"::/128", 0, V6, "::", 128},
    {"1.2.3.4/24/1", -1, 0, nullptr, 0},
    {"1.2.3.4/08", -4, V4, "1.0.0.0", 8},
    {"1.2.3.4/0000000000000000000000032", 0, V4, "1.2.3.4", 32},
    {"1.2.3.4/9223372036854775808", -1, 0, nullptr, 0},
    {"1.2.3.4/8 ", -1, 0, nullptr, 0},
    {"/8", -1, 0, nullptr, 0},
    /* IPv6 groups and gaps */
    {":1:2:3:4:5:6:7:8", 0, V6, "1:2:3:4:5:6:7:8", 128},
    {"1:2:3:4:5:6:7:8", 0, V6, "1:2:3:4:5:6:7:8", 128},
    {"1:2:3:4:5:6:7:8:9", -1, 0, nullptr, 0},
    {"1::2:3:4:5:6:7:8", -1, 0, nullptr, 0},
    {"1:2:3:4:5:6::8", 0, V6, "1:2:3:4:5:6:0:8", 128},
    {"1:2:3:4:5:6:7::", -1, 0, nullptr, 0},
    {"1:2:3:4:5:6::", 0, V6, "1:2:3:4:5:6::", 128},
    {"::", 0, V6, "::", 128},
    {"1::", 0, V6, "1::", 128},
    {"::1", 0, V6, "::1", 128},
    {"ABCD:ef01::Ff", 0, V6, "abcd:ef01::ff", 128},
    {":::", -1, 0, nullptr, 0},
    {"1::2::3", -1, 0, nullptr, 0},
    {":", -1, 0, nullptr, 0},
    {"1:", -1, 0, nullptr, 0},
    {"1:2:3:4:5:6:7:", -1, 0, nullptr, 0},
    {"12345::", -1, 0, nullptr, 0},
    {"g::", -1, 0, nullptr, 0},
    {"fe80::1%eth0", -1, 0, nullptr, 0},
    {"", -1, 0, nullptr, 0},
    /* embedded dotted quads */
    {"::ffff:192.0.2.7", 0, V6, "::ffff:192.0.2.7", 128},
    {"::192.0.2.7", 0, V6, "::192.0.2.7", 128},
    {"1:2:3:4:5:6:1.2.3.4", 0, V6, "1:2:3:4:5:6:102:304", 128},
    {"1:2:3:4:5:6:7:1.2.3.4", -1, 0, nullptr, 0},
    {"::ffff:1.2.3", -1, 0, nullptr, 0},
    {"::ffff:1.2.3.4.5", -1, 0, nullptr, 0},
    {"::ffff:1.2.3.256", -1, 0, nullptr, 0},
    {":1.2.3.4", -1, 0, nullptr, 0},
    {"::ffff:255.255.255.255", -1, 0, nullptr, 0},   /* the quad's failure value */
    {"::ffff:ffff:ffff", 0, V6, "::ffff:ffff:ffff", 128},
    {"::ffff:192.0.2.7/104", -4, V6, "::ffff:c000:0", 104},
    /* spaces anywhere */
    {" 1.2.3.4", -1, 0, nullptr, 0},
    {"1.2.3.4 ", -1, 0, nullptr, 0},
    {"1.2.3.4/ 8", -1, 0, nullptr, 0},
    {":: 1", -1, 0, nullptr, 0},
    {" ::", -1, 0, nullptr, 0},
};

// One test instance runs per table row.
class str_to_cidr_table : public testing::TestWithParam<cidr_case> {};

TEST_P(str_to_cidr_table, parses_as_listed)
{
    const cidr_case &c = GetParam();
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    std::string text = c.text;   /* a copy without slack: no terminator is read */
    shm_cidr cidr;
    int64_t rc = str_to_cidr(text.data(), text.size(), &cidr);
    ASSERT_EQ(rc, c.rc);
    if (rc == -1)
        return;
    // Family, network and mask are compared only for accepted texts, with rc 0 or -4.
    ASSERT_EQ(cidr.family, c.family);
    if (c.family == V4) {
        in_addr want;
        ASSERT_EQ(inet_pton(AF_INET, c.network, &want), 1);
        EXPECT_EQ(ntohl(cidr.v4.addr), ntohl(want.s_addr));
        // Prefix 0 is special-cased because shifting by 32 is undefined. For example, prefix 25
        // gives ~0u << 7 = 0xFFFFFF80.
        uint32_t mask = c.prefix == 0 ? 0 : ~0u << (32 - c.prefix);
        EXPECT_EQ(ntohl(cidr.v4.mask), mask);
    } else {
        in6_addr want;
        ASSERT_EQ(inet_pton(AF_INET6, c.network, &want), 1);
        EXPECT_EQ(0, std::memcmp(cidr.v6.addr, want.s6_addr, 16));
        for (int i = 0; i < 16; i++) {
            // Mask bits per byte: for prefix 39, byte 4 gets 7 bits and 0xFF00 >> 7 truncates to
            // 0xFE. Byte 0 gets 8 bits, giving 0xFF, and byte 5 gets 0, giving 0x00.
            int bits = std::clamp(c.prefix - 8 * i, 0, 8);
            EXPECT_EQ(cidr.v6.mask[i], (uint8_t)(0xFF00 >> bits)) << "mask byte " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(grammar, str_to_cidr_table, testing::ValuesIn(cidr_cases));

TEST(shm_inet_addr, reads_only_the_given_bytes)
{
    const char text[] = "1.2.3.45";
    EXPECT_EQ(ntohl(shm_inet_addr(text, 7)), 0x01020304u);
    EXPECT_EQ(ntohl(shm_inet_addr(text, 8)), 0x0102032Du);
    // An empty text gives SHM_INADDR_NONE.
    EXPECT_EQ(shm_inet_addr(text, 0), SHM_INADDR_NONE);
    // A trailing empty octet reads as 0.
    EXPECT_EQ(shm_inet_addr("1.2.3.", 6), htonl(0x01020300u));
}

TEST(str_to_cidr, prefix_ends_at_the_given_length)
{
    const char text[] = "10.1.2.3/16garbage";
    shm_cidr cidr;
    ASSERT_EQ(str_to_cidr(text, 11, &cidr), -4);
    EXPECT_EQ(ntohl(cidr.v4.addr), 0x0A010000u);
    // The twelfth byte 'g' makes the prefix invalid.
    EXPECT_EQ(str_to_cidr(text, 12, &cidr), -1);
}

TEST(s6addr_uint128, numbers_and_round_trip)
{
    uint8_t bytes[16];
    for (int i = 0; i < 16; i++)
        bytes[i] = (uint8_t)(i + 1);
    unsigned __int128 n = s6addr_to_uint128(bytes);
    // Byte 0 becomes the most significant byte of the 128-bit number.
    EXPECT_EQ((uint64_t)(n >> 64), 0x0102030405060708ULL);
    EXPECT_EQ((uint64_t)n, 0x090A0B0C0D0E0F10ULL);

    std::mt19937_64 rng(7);
    for (int round = 0; round < 1000; round++) {
        uint8_t in[16], out[16];
        for (auto &b : in)
            b = (uint8_t)rng();
        // The first two rounds use all-ones and all-zeros as extremes; the rest are random bytes
        // from seed 7.
        if (round == 0)
            std::memset(in, 0xFF, 16);
        if (round == 1)
            std::memset(in, 0, 16);
        uint128_to_s6addr(s6addr_to_uint128(in), out);
        ASSERT_EQ(0, std::memcmp(in, out, 16)) << "round " << round;
    }
}

}  // namespace
