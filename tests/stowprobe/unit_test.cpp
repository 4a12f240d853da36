/*
 * The tool's units on their own: answer reassembly, request forms,
 * random numbers and address walks, progress percentages, the probe's
 * timer arming.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "control_client.h"
#include "curl_request.h"
#include "direct_check.h"
#include "progress.h"
#include "shm_curl.h"
#include "shm_inet.h"

namespace {

// Each test points this at its own local vector before feeding, because the callback's user
// argument is always passed as nullptr and so cannot carry it.
std::vector<std::string> *collected;

void collect(const uint8_t *body, size_t len, void *)
{
    // The explicit length keeps every byte of a body, including an empty body.
    collected->emplace_back(reinterpret_cast<const char *>(body), len);
}

std::string frame(const std::string &body)
{
    // The body gets a two-byte big-endian length prefix; a 300-byte body gets 0x01 0x2C.
    return std::string{(char)(body.size() >> 8), (char)(body.size() & 0xFF)} + body;
}

shm_cidr parse(const char *text)
{
    shm_cidr c;
    // A parse failure is recorded with the offending text, and the test goes on.
    EXPECT_NE(str_to_cidr(text, strlen(text), &c), -1) << text;
    return c;
}

} // namespace

TEST(answer_framer, frames_survive_every_cut_of_the_stream)
{
    // The set includes an empty body and a 1024-byte body; the next test shows that 1025 bytes is
    // already rejected.
    std::vector<std::string> bodies{std::string(300, 'a'), "", std::string(1024, 'b'), "xy"};
    std::string stream;
    for (const std::string &b : bodies)
        stream += frame(b);
    // The stream is 1334 bytes. Stepping the first cut by 7 places it at many offsets inside
    // headers and bodies.
    for (size_t cut1 = 0; cut1 <= stream.size(); cut1 += 7) {
        // Taking the second cut at cut1, cut1+1 and cut1+2 splits a two-byte header in every way;
        // taking it at stream.size() leaves the third feed empty.
        for (size_t cut2 : {cut1, cut1 + 1, cut1 + 2, stream.size()}) {
            if (cut2 > stream.size())
                continue;
            std::vector<std::string> got;
            collected = &got;
            // A fresh framer for each split keeps state from one split out of the next.
            answer_framer f;
            const uint8_t *p = reinterpret_cast<const uint8_t *>(stream.data());
            answer_framer_feed(&f, p, cut1, collect, nullptr);
            answer_framer_feed(&f, p + cut1, cut2 - cut1, collect, nullptr);
            answer_framer_feed(&f, p + cut2, stream.size() - cut2, collect, nullptr);
            // The assertion stops at the first failing split and prints both cuts.
            ASSERT_EQ(got, bodies) << cut1 << " " << cut2;
        }
    }
}

TEST(answer_framer, oversized_frame_is_dropped_and_the_next_one_kept)
{
    // The oversized body must be consumed without losing the frame boundary, or "ok" would be read
    // from the middle of the z bytes.
    std::string stream = frame(std::string(1025, 'z')) + frame("ok");
    std::vector<std::string> got;
    collected = &got;
    answer_framer f;
    answer_framer_feed(&f, reinterpret_cast<const uint8_t *>(stream.data()), stream.size(), collect,
                       nullptr);
    EXPECT_EQ(got, std::vector<std::string>{"ok"});
}

TEST(answer_framer, unfinished_frame_is_not_delivered)
{
    // Four bytes are the header 00 03 plus "ab", one byte short of the body.
    std::string stream = frame("abc").substr(0, 4);
    std::vector<std::string> got;
    collected = &got;
    answer_framer f;
    answer_framer_feed(&f, reinterpret_cast<const uint8_t *>(stream.data()), stream.size(), collect,
                       nullptr);
    EXPECT_TRUE(got.empty());
}

TEST(control_request, worked_example_frame_bytes)
{
    /* A DEL of the string key abc: action 4, key, ktype 1; nothing else. */
    SharedDict__SendInfo m = SHARED_DICT__SEND_INFO__INIT;
    // These are the key, no value, zero expiry and all three flags false.
    control_request_fill(&m, "abc", nullptr, 0, false, false, false);
    uint8_t buf[32];
    size_t n = shared_dict__send_info__pack(&m, buf);
    // In the expected bytes, 0x08 0x04 is field 1 as a varint, 0x12 0x03 is field 2 with three
    // length-prefixed bytes, and 0x18 0x01 is field 3. The literal is split after \x03 so that the
    // letter a is not read as a hex digit.
    EXPECT_EQ(std::string((char *)buf, n), std::string("\x08\x04\x12\x03" "abc" "\x18\x01", 9));
}

TEST(control_request, add_without_write_flag_and_expiry)
{
    SharedDict__SendInfo m = SHARED_DICT__SEND_INFO__INIT;
    time_t before = time(nullptr);
    // Here there is a value, a 10-second expiry and the first flag set, which gives ADD with an
    // IPADDR key type.
    control_request_fill(&m, "k", "v", 10, true, false, false);
    EXPECT_EQ(m.action, SHARED_DICT__SEND_INFO__ACTION__ADD);
    EXPECT_EQ(m.ktype, SHARED_DICT__SEND_INFO__KEY_TYPE__IPADDR);
    EXPECT_TRUE(m.has_expires);
    // The expiry is bracketed by the clock read before and after the call, so crossing a second
    // boundary still passes.
    EXPECT_GE(m.expires, (uint32_t)before + 10);
    EXPECT_LE(m.expires, (uint32_t)time(nullptr) + 10);
}

TEST(rand_uniform, stays_within_bounds)
{
    // A fixed seed makes the draws repeatable.
    srand(1);
    struct {
        uint32_t min, max;
    } ranges[] = {{0, 0}, {5, 5}, {1, 2}, {10, 20}, {0, 0xFFFFFFFFu}, {0xFFFFFFF0u, 0xFFFFFFFFu}};
    for (auto r : ranges) {
        // Starting lo at max and hi at min lets the first draw set both.
        uint32_t lo = r.max, hi = r.min;
        for (int i = 0; i < 20000; i++) {
            uint32_t v = rand_uniform(r.min, r.max);
            ASSERT_GE(v, r.min);
            ASSERT_LE(v, r.max);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (r.max - r.min < 100) { /* small ranges: every value is reached */
            EXPECT_EQ(lo, r.min);
            EXPECT_EQ(hi, r.max);
        }
    }
}

TEST(subnet_walk, plans)
{
    struct {
        const char *key;
        uint64_t count;
        bool random;
        // last is the final walk index. A count of 0, or any count of at least the host count
        // minus 1, walks the whole network in order. For a /24 that means 255 or 1000 give last
        // 255, while 10 gives a random walk ending at index 9.
        u128 last;
    } cases[] = {
        {"192.0.2.0/30", 0, false, 3},
        {"192.0.2.0/24", 10, true, 9},
        {"192.0.2.0/24", 254, true, 253},
        {"192.0.2.0/24", 255, false, 255}, /* the host count minus 1: whole network */
        {"192.0.2.0/24", 1000, false, 255},
        {"192.0.2.9/32", 5, false, 0},
        {"0.0.0.0/0", 0, false, 0xFFFFFFFFu},
        {"2001:db8::1", 0, false, 0},
        {"2001:db8::/120", 100, true, 99},
        {"2001:db8::/120", 255, false, 255},
        {"2001:db8::/32", 1000, true, 999},
        {"2001:db8::/64", 0, false, (u128)~0ULL},
    };
    for (auto &c : cases) {
        shm_cidr cidr = parse(c.key);
        subnet_walk w = subnet_walk_plan(&cidr, c.count);
        EXPECT_EQ(w.random, c.random) << c.key << " " << c.count;
        // u128 is compared with == inside EXPECT_TRUE, so a mismatch prints the key and count but
        // not the values.
        EXPECT_TRUE(w.last == c.last) << c.key << " " << c.count;
    }
}

TEST(subnet_walk, random_addresses_stay_in_the_network)
{
    srand(7);
    shm_cidr c4 = parse("10.1.0.0/16");
    subnet_walk w4 = subnet_walk_plan(&c4, 50);
    // Index 0 is the network address and the last index is the top address; only the indices
    // between them are random.
    EXPECT_TRUE(subnet_walk_address(&w4, 0) == 0x0A010000u);
    EXPECT_TRUE(subnet_walk_address(&w4, 49) == 0x0A01FFFFu);
    for (u128 i = 1; i < 49; i++) {
        u128 a = subnet_walk_address(&w4, i);
        // Random addresses are strictly above the network address, so they never repeat index 0.
        EXPECT_TRUE(a > 0x0A010000u && a <= 0x0A01FFFFu);
    }

    shm_cidr c6 = parse("2001:db8:ab00::/40");
    subnet_walk w6 = subnet_walk_plan(&c6, 1000);
    // The inverse of the host mask keeps the network bits, which must equal the network for every
    // address.
    u128 net = w6.network, mask = ~w6.hostmask;
    for (u128 i = 1; i < 999; i++) {
        u128 a = subnet_walk_address(&w6, i);
        ASSERT_TRUE((a & mask) == net);
    }
    EXPECT_TRUE(subnet_walk_address(&w6, 999) == (net | w6.hostmask));

    /* A network wider than 32 bits: the top word's host bits never all 0. */
    shm_cidr wide = parse("2000::/3");
    subnet_walk ww = subnet_walk_plan(&wide, 1000);
    for (u128 i = 1; i < 999; i++) {
        u128 a = subnet_walk_address(&ww, i);
        // The top three bits must be 001, which keeps the address inside 2000::/3.
        ASSERT_TRUE((a >> 125) == 1);
        // The 29 host bits of the top 32-bit word are checked to be nonzero.
        ASSERT_NE((uint32_t)(a >> 96) & 0x1FFFFFFFu, 0u);
    }
}

TEST(subnet_walk, address_text)
{
    char buf[64];
    // The value is in host order: 0xC0000201 reads as 192.0.2.1.
    EXPECT_STREQ(subnet_address_text(false, 0xC0000201u, buf), "192.0.2.1");
    shm_cidr c = parse("2001:db8::ff");
    EXPECT_STREQ(subnet_address_text(true, s6addr_to_uint128(c.v6.addr), buf), "2001:db8::ff");
    /* Long IPv6 texts fit the header. */
    EXPECT_STREQ(subnet_address_text(true, ~(u128)0, buf), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // The longest IPv6 text, 39 characters, must still pass the header length check.
    EXPECT_TRUE(probe_address_fits(buf));
    // Addresses in ::ffff:0:0/96 print in the mapped dotted form.
    EXPECT_STREQ(subnet_address_text(true, ((u128)0xFFFF << 32) | 0xFFFFFFFFu, buf),
                 "::ffff:255.255.255.255");
}

TEST(progress, percentages)
{
    // Zero of zero counts as finished.
    EXPECT_EQ(progress_percent(0, 0), 100);
    // The result is truncated, so 2/3 gives 66, not 67.
    EXPECT_EQ(progress_percent(1, 3), 33);
    EXPECT_EQ(progress_percent(2, 3), 66);
    EXPECT_EQ(progress_percent(3, 3), 100);
    // The operands here are 2^100 and 1.5·2^100, beyond 64 bits; the ratio is still 2/3, giving
    // 66.
    EXPECT_EQ(progress_percent((u128)1 << 100, (u128)3 << 99), 66);
}

TEST(probe_request, expected_status_and_header)
{
    // Only the exact lowercase word with the flag false expects 403. Setting the flag, changing
    // the case or passing an empty string gives 200.
    EXPECT_EQ(probe_expected_status("blacklisted", false), 403);
    EXPECT_EQ(probe_expected_status("blacklisted", true), 200);
    EXPECT_EQ(probe_expected_status("Blacklisted", false), 200);
    EXPECT_EQ(probe_expected_status("", false), 200);

    CURL *easy = prepare_curl_request("192.0.2.1", "http://127.0.0.1:1/", "h:1:127.0.0.1", 403);
    ASSERT_NE(easy, nullptr);
    curl_request_data *rd = nullptr;
    // CURLINFO_PRIVATE returns the request record stored on the handle, which holds the header
    // list, address, resolve list and expected status.
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&rd));
    ASSERT_NE(rd, nullptr);
    EXPECT_STREQ(rd->headers->data, "X-Forwarded-For: 192.0.2.1");
    EXPECT_STREQ(rd->address, "192.0.2.1");
    EXPECT_STREQ(rd->resolve->data, "h:1:127.0.0.1");
    EXPECT_EQ(rd->expected, 403);
    cleanup_curl_request(easy);

    // A 47-character address is refused, and no handle is returned.
    EXPECT_EQ(prepare_curl_request(std::string(47, '1').c_str(), "http://x/", nullptr, 200), nullptr);
}

TEST(async_curl, timer_arming)
{
    async_curl *ac = async_curl_create(on_curl_done, nullptr, 100);
    // This is libcurl's timer callback signature: the multi handle, a timeout in milliseconds, and
    // user data.
    multi_timer_cb(ac->multi, 1500, ac);
    EXPECT_TRUE(ev_is_active(&ac->timer));
    // A 1500 ms request arms the timer for about one second, not 1.5.
    EXPECT_NEAR(ev_timer_remaining(ac->loop, &ac->timer), 1.0, 0.05);
    multi_timer_cb(ac->multi, 200, ac);
    EXPECT_TRUE(ev_is_active(&ac->timer));
    // Both 200 ms and 0 ms leave the timer active with no time remaining, so it is due at once.
    EXPECT_LE(ev_timer_remaining(ac->loop, &ac->timer), 0.0);
    multi_timer_cb(ac->multi, 0, ac);
    EXPECT_TRUE(ev_is_active(&ac->timer));
    EXPECT_LE(ev_timer_remaining(ac->loop, &ac->timer), 0.0);
    // A timeout of -1 stops the timer.
    multi_timer_cb(ac->multi, -1, ac);
    EXPECT_FALSE(ev_is_active(&ac->timer));
    async_curl_delete(ac);
}
