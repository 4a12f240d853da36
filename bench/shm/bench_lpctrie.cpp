/*
 * Longest-prefix lookups of the two prefix tries against DPDK's rte_lpm
 * and rte_lpm6, on the same prefixes and the same random query addresses,
 * in the same run:
 *   blacklist: 10k entries, 80% host addresses, 20% networks
 *              (IPv4 /16../24, IPv6 /48../64);
 *   routes:    500k prefixes with a routing-table-like length mix.
 * Our lookups run bare and with rwlock_rlock/rwlock_unlock around each
 * one, as every reader of the segment does. Every query is checked once
 * against the peer's answer before timing. The ratio lines compare peer
 * time per lookup to ours (>= 1.0: we are at least as fast); bytes of
 * segment per stored prefix are printed at the end.
 *
 * The main loops issue independent lookups, so the processor overlaps
 * the cache misses of several of them. The "chained" variants make each
 * lookup's query depend on the previous answer, as when one reader looks
 * up one client address at a time: they measure latency, not throughput.
 */
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lpm.h>
#include <rte_lpm6.h>

#include <array>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "shm_fixture.h"
#include "shm_lpctrie.h"
#include "shm_rwlock.h"

namespace {

using u128 = unsigned __int128;
// Number of query addresses per set; it must stay a power of two, because the loops wrap the index
// with & (QUERIES - 1), so 1,048,575 + 1 becomes 0.
constexpr size_t QUERIES = 1 << 20;
// Lookups per timed iteration; items processed are counted as iterations times BATCH.
constexpr int BATCH = 256;

// A prefix as its network bits, with host bits already cleared by mask4, and its length.
struct prefix4 {
    uint32_t net;
    uint8_t len;
};
struct prefix6 {
    u128 net;
    uint8_t len;
};

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined; mask4(24) gives
// ~0u << 8 = 0xFFFFFF00.
uint32_t mask4(unsigned len) { return len ? ~0u << (32 - len) : 0; }
// Same rule at 128 bits; mask6(64) sets the upper 64 bits only.
u128 mask6(unsigned len) { return len ? ~(u128)0 << (128 - len) : 0; }

void to_bytes(u128 v, uint8_t *out)
{
    // Writes the lowest byte last, giving the network byte order that rte_lpm6 expects: out[0]
    // holds bits 127..120 and out[15] holds bits 7..0.
    for (int i = 15; i >= 0; i--, v >>= 8)
        out[i] = (uint8_t)v;
}

/* Prefix length drawn from a cumulative table {len, percent}. */
unsigned draw_len(std::mt19937_64 &rng, const std::vector<std::pair<unsigned, double>> &mix)
{
    // r is uniform in [0,100), and the running sum of the percentages picks the first length whose
    // cumulative share exceeds r; e.g. with {24,58},{23,8}, r = 60 passes 58 and returns 23 at 66.
    double r = std::uniform_real_distribution<double>(0, 100)(rng), acc = 0;
    for (auto &[len, pct] : mix) {
        acc += pct;
        if (r < acc)
            return len;
    }
    // Reached when the percentages add up to no more than r, and then falls back to the table's
    // last length.
    return mix.back().first;
}

std::vector<prefix4> make4(size_t n, bool blacklist, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    /* shaped after public IPv4 routing tables: /24 dominates */
    const std::vector<std::pair<unsigned, double>> routes = {
        {24, 58}, {23, 8}, {22, 10}, {21, 4}, {20, 4}, {19, 3}, {18, 2}, {17, 1.5},
        {16, 2.5}, {15, 0.5}, {14, 0.5}, {13, 0.3}, {12, 0.3}, {11, 0.2}, {10, 0.1},
        {9, 0.1}, {25, 1}, {26, 1}, {27, 1}, {28, 1}, {29, 0.5}, {30, 0.5}, {32, 1}};
    // Duplicate (network, length) pairs are dropped, so the loop runs until exactly n distinct
    // prefixes exist.
    std::set<std::pair<uint32_t, unsigned>> seen;
    std::vector<prefix4> out;
    while (out.size() < n) {
        unsigned len;
        // Blacklist mix: 80% host /32, and otherwise rng() % 9 gives a length from /16 to /24.
        if (blacklist)
            len = rng() % 100 < 80 ? 32 : 16 + (unsigned)(rng() % 9);
        else
            len = draw_len(rng, routes);
        // Random bits cut to the chosen length; a /16 keeps only its top 16 bits.
        uint32_t net = (uint32_t)rng() & mask4(len);
        if (seen.insert({net, len}).second)
            out.push_back({net, (uint8_t)len});
    }
    return out;
}

std::vector<prefix6> make6(size_t n, bool blacklist, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const std::vector<std::pair<unsigned, double>> routes = {
        {48, 50}, {32, 10}, {44, 5}, {40, 5}, {36, 4}, {29, 3}, {46, 3}, {47, 2},
        {56, 6}, {64, 6}, {52, 2}, {60, 2}, {28, 1}, {24, 1}};
    std::set<std::pair<u128, unsigned>> seen;
    std::vector<prefix6> out;
    // 0x2 << 124 sets bit 125, so after r >> 3 clears the top three bits the address lies in
    // 2000::/3.
    const u128 global = (u128)0x2 << 124;   /* 2000::/3 */
    while (out.size() < n) {
        unsigned len;
        // Blacklist mix: 80% /128, and otherwise rng() % 17 gives a length from /48 to /64.
        if (blacklist)
            len = rng() % 100 < 80 ? 128 : 48 + (unsigned)(rng() % 17);
        else
            len = draw_len(rng, routes);
        u128 r = ((u128)rng() << 64) | rng();
        // Shift right by 3, force the 2000::/3 bits, then clear the host bits for the drawn
        // length.
        u128 net = ((r >> 3) | global) & mask6(len);
        if (seen.insert({net, len}).second)
            out.push_back({net, (uint8_t)len});
    }
    return out;
}

/* Random addresses; one in four inside a stored prefix. */
std::vector<uint32_t> queries4(const std::vector<prefix4> &p, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint32_t> q(QUERIES);
    for (auto &a : q) {
        a = (uint32_t)rng();
        if (rng() % 4 == 0) {
            const prefix4 &x = p[rng() % p.size()];
            // Keeps the random host bits under the stored prefix's network bits; a /24 net
            // 0x0A000100 with random 0x12345678 gives 0x0A000178, and a /32 gives the network
            // itself.
            a = x.net | (a & ~mask4(x.len));
        }
    }
    return q;
}

std::vector<u128> queries6(const std::vector<prefix6> &p, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<u128> q(QUERIES);
    const u128 global = (u128)0x2 << 124;
    for (auto &a : q) {
        // Non-matching queries are still drawn from 2000::/3, the range the stored prefixes use.
        a = ((((u128)rng() << 64) | rng()) >> 3) | global;
        if (rng() % 4 == 0) {
            const prefix6 &x = p[rng() % p.size()];
            a = x.net | (a & ~mask6(x.len));
        }
    }
    return q;
}

/* One data set with both tries and the peer built from it. */
struct set4 {
    std::string name;
    std::vector<prefix4> prefixes;
    std::vector<uint32_t> q;
    // Allocated by build4 and kept for the whole run, because the timed loops read it through
    // sets4.
    private_segment *seg = nullptr;
    lpctrie32_head *head = nullptr;
    struct rte_lpm *lpm = nullptr;
    // Whole pages taken by the inserts divided by the prefix count, printed after the benchmarks.
    double bytes_per_prefix = 0;
};

struct set6 {
    std::string name;
    std::vector<prefix6> prefixes;
    std::vector<u128> q;
    // The queries in rte_lpm6 byte order, converted once in build6 so the timed loop pays no
    // conversion.
    std::vector<std::array<uint8_t, 16>> qbytes;
    private_segment *seg = nullptr;
    lpctrie128_head *head = nullptr;
    struct rte_lpm6 *lpm = nullptr;
    double bytes_per_prefix = 0;
};

// Index 0 is the blacklist set and 1 the routes set, the values of the which argument passed to
// every loop.
set4 sets4[2];
set6 sets6[2];

uint64_t segment_bytes_used(private_segment *seg, uint64_t free_before)
{
    // Counts whole pages drawn from the free list since free_before, so the bytes are
    // page-granular.
    return (free_before - seg->hdr()->free_page_count) * page_size;
}

bool build4(set4 &s, uint64_t seg_size)
{
    s.seg = new private_segment(seg_size);
    s.head = lpctrie32_create(s.seg->base());
    // Taken after lpctrie32_create, so the head's own pages are left out of bytes_per_prefix.
    uint64_t free_before = s.seg->hdr()->free_page_count;
    for (size_t i = 0; i < s.prefixes.size(); i++)
        if (lpctrie32_insert(s.seg->base(), s.head, s.prefixes[i].net, mask4(s.prefixes[i].len), i) != 0) {
            fprintf(stderr, "%s: segment too small\n", s.name.c_str());
            return false;
        }
    s.bytes_per_prefix = (double)segment_bytes_used(s.seg, free_before) / (double)s.prefixes.size();

    struct rte_lpm_config cfg = {};
    // Room for twice the prefix count of rules.
    cfg.max_rules = (uint32_t)s.prefixes.size() * 2;
    cfg.number_tbl8s = 1 << 16;
    s.lpm = rte_lpm_create(s.name.c_str(), SOCKET_ID_ANY, &cfg);
    if (!s.lpm) {
        fprintf(stderr, "%s: rte_lpm_create: %s\n", s.name.c_str(), rte_strerror(rte_errno));
        return false;
    }
    for (size_t i = 0; i < s.prefixes.size(); i++)
        if (rte_lpm_add(s.lpm, s.prefixes[i].net, s.prefixes[i].len, (uint32_t)i) != 0) {
            fprintf(stderr, "%s: rte_lpm_add failed\n", s.name.c_str());
            return false;
        }

    size_t mismatches = 0;
    for (uint32_t a : s.q) {
        uint32_t hop;
        // A miss from rte_lpm becomes LPCTRIE_NONE, so a query that matches no prefix must also
        // miss in the trie to count as agreement.
        uint64_t want = rte_lpm_lookup(s.lpm, a, &hop) == 0 ? hop : LPCTRIE_NONE;
        mismatches += lpctrie32_find(s.seg->base(), s.head, a) != want;
    }
    printf("%s: %zu prefixes, %zu of %zu queries disagree with rte_lpm\n", s.name.c_str(),
           s.prefixes.size(), mismatches, s.q.size());
    // Any single disagreement over the 1<<20 queries fails the set.
    return mismatches == 0;
}

bool build6(set6 &s, uint64_t seg_size)
{
    s.seg = new private_segment(seg_size);
    s.head = lpctrie128_create(s.seg->base());
    uint64_t free_before = s.seg->hdr()->free_page_count;
    for (size_t i = 0; i < s.prefixes.size(); i++) {
        u128 m = mask6(s.prefixes[i].len), k = s.prefixes[i].net;
        // The trie takes the key and mask as low then high 64-bit halves.
        if (lpctrie128_insert(s.seg->base(), s.head, (uint64_t)k, (uint64_t)(k >> 64), (uint64_t)m,
                              (uint64_t)(m >> 64), i) != 0) {
            fprintf(stderr, "%s: segment too small\n", s.name.c_str());
            return false;
        }
    }
    s.bytes_per_prefix = (double)segment_bytes_used(s.seg, free_before) / (double)s.prefixes.size();

    struct rte_lpm6_config cfg = {};
    cfg.max_rules = (uint32_t)s.prefixes.size() * 2;
    // The set with more than 100,000 prefixes gets 1<<21 groups, the others 1<<18.
    cfg.number_tbl8s = s.prefixes.size() > 100000 ? 1u << 21 : 1u << 18;
    s.lpm = rte_lpm6_create(s.name.c_str(), SOCKET_ID_ANY, &cfg);
    if (!s.lpm) {
        fprintf(stderr, "%s: rte_lpm6_create: %s\n", s.name.c_str(), rte_strerror(rte_errno));
        return false;
    }
    for (size_t i = 0; i < s.prefixes.size(); i++) {
        uint8_t ip[16];
        to_bytes(s.prefixes[i].net, ip);
        if (rte_lpm6_add(s.lpm, ip, s.prefixes[i].len, (uint32_t)i) != 0) {
            fprintf(stderr, "%s: rte_lpm6_add failed\n", s.name.c_str());
            return false;
        }
    }

    size_t mismatches = 0;
    s.qbytes.resize(s.q.size());
    for (size_t i = 0; i < s.q.size(); i++) {
        // The conversion is done here, outside timing, for both the check and lpm6.
        to_bytes(s.q[i], s.qbytes[i].data());
        uint32_t hop;
        uint64_t want = rte_lpm6_lookup(s.lpm, s.qbytes[i].data(), &hop) == 0 ? hop : LPCTRIE_NONE;
        mismatches += lpctrie128_find(s.seg->base(), s.head, (uint64_t)s.q[i], (uint64_t)(s.q[i] >> 64)) != want;
    }
    printf("%s: %zu prefixes, %zu of %zu queries disagree with rte_lpm6\n", s.name.c_str(),
           s.prefixes.size(), mismatches, s.q.size());
    return mismatches == 0;
}

/* ---- timed loops: BATCH lookups per iteration ------------------------------ */

void trie32(benchmark::State &st, int which, bool locked)
{
    set4 &s = sets4[which];
    void *base = s.seg->base();
    size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : st) {
        // Each call keeps walking the same query index sequence, wrapping by the mask.
        for (int b = 0; b < BATCH; b++, i = (i + 1) & (QUERIES - 1)) {
            // The rlocked variant brackets each single lookup with rwlock_rlock and rwlock_unlock,
            // as main's comparison with the unlocked peer measures.
            if (locked)
                rwlock_rlock(base);
            // Summing the answers keeps the lookups from being removed as unused.
            sum += lpctrie32_find(base, s.head, s.q[i]);
            if (locked)
                rwlock_unlock(base);
        }
    }
    benchmark::DoNotOptimize(sum);
    st.SetItemsProcessed((int64_t)st.iterations() * BATCH);
}

/* Next query index, depending on the previous answer. */
inline size_t chain(size_t i, uint64_t answer) { return (i + 1 + (answer & 1)) & (QUERIES - 1); }

void trie32_chained(benchmark::State &st, int which)
{
    set4 &s = sets4[which];
    void *base = s.seg->base();
    size_t i = 0;
    for (auto _ : st)
        for (int b = 0; b < BATCH; b++)
            i = chain(i, lpctrie32_find(base, s.head, s.q[i]));
    benchmark::DoNotOptimize(i);
    st.SetItemsProcessed((int64_t)st.iterations() * BATCH);
}

void lpm4_chained(benchmark::State &st, int which)
{
    set4 &s = sets4[which];
    size_t i = 0;
    for (auto _ : st)
        for (int b = 0; b < BATCH; b++) {
            uint32_t hop = 0;
            int rc = rte_lpm_lookup(s.lpm, s.q[i], &hop);
            // A miss feeds LPCTRIE_NONE into chain, as the trie's miss would, so both walk the
            // same index sequence when their answers agree.
            i = chain(i, rc == 0 ? hop : LPCTRIE_NONE);
        }
    benchmark::DoNotOptimize(i);
    st.SetItemsProcessed((int64_t)st.iterations() * BATCH);
}

void lpm4(benchmark::State &st, int which)
{
    set4 &s = sets4[which];
    size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : st) {
        for (int b = 0; b < BATCH; b++, i = (i + 1) & (QUERIES - 1)) {
            // hop is reset on every lookup so that a miss leaves no earlier next hop in the sum.
            uint32_t hop = 0;
            sum += rte_lpm_lookup(s.lpm, s.q[i], &hop) + hop;
        }
    }
    benchmark::DoNotOptimize(sum);
    st.SetItemsProcessed((int64_t)st.iterations() * BATCH);
}

void trie128(benchmark::State &st, int which, bool locked)
{
    set6 &s = sets6[which];
    void *base = s.seg->base();
    size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : st) {
        for (int b = 0; b < BATCH; b++, i = (i + 1) & (QUERIES - 1)) {
            if (locked)
                rwlock_rlock(base);
            sum += lpctrie128_find(base, s.head, (uint64_t)s.q[i], (uint64_t)(s.q[i] >> 64));
            if (locked)
                rwlock_unlock(base);
        }
    }
    benchmark::DoNotOptimize(sum);
    st.SetItemsProcessed((int64_t)st.iterations() * BATCH);
}

void lpm6(benchmark::State &st, int which)
{
    set6 &s = sets6[which];
    size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : st) {
        for (int b = 0; b < BATCH; b++, i = (i + 1) & (QUERIES - 1)) {
            uint32_t hop = 0;
            // Reads the bytes made in build6, so conversion stays outside timing.
            sum += rte_lpm6_lookup(s.lpm, s.qbytes[i].data(), &hop) + hop;
        }
    }
    benchmark::DoNotOptimize(sum);
    st.SetItemsProcessed((int64_t)st.iterations() * BATCH);
}

}  // namespace

int main(int argc, char **argv)
{
    /* EAL without hugepages, devices or shared config; -m covers the
     * rte_lpm6 tables of the 500k-prefix set. */
    const char *eal_args[] = {"bench_lpctrie", "--no-huge", "--no-pci", "-m", "3072", "--no-shconf",
                              "-l", "0", "--log-level", "lib.eal:error"};
    int eal_argc = (int)(sizeof eal_args / sizeof eal_args[0]);
    // rte_lpm_create and rte_lpm6_create need an initialised EAL, so this comes before any set is
    // built.
    if (rte_eal_init(eal_argc, const_cast<char **>(eal_args)) < 0) {
        fprintf(stderr, "rte_eal_init failed: %s\n", rte_strerror(rte_errno));
        return 1;
    }
    shm_test_process_init();

    sets4[0].name = "blacklist4";
    sets4[0].prefixes = make4(10000, true, 1);
    sets4[1].name = "routes4";
    sets4[1].prefixes = make4(500000, false, 2);
    sets6[0].name = "blacklist6";
    sets6[0].prefixes = make6(10000, true, 3);
    sets6[1].name = "routes6";
    sets6[1].prefixes = make6(500000, false, 4);
    // Seeds 10 and 11 repeat across sets, but the three quarters of queries that are purely random
    // differ in each set because the prefix draws consume the generator differently.
    for (auto &s : sets4)
        s.q = queries4(s.prefixes, 10);
    for (auto &s : sets6)
        s.q = queries6(s.prefixes, 11);
    // Segment sizes grow with the set; a too-small one fails lpctrie insertion and ends the run.
    if (!build4(sets4[0], 8u << 20) || !build4(sets4[1], 256u << 20) || !build6(sets6[0], 16u << 20) ||
        !build6(sets6[1], 512u << 20))
        return 1;

    const char *names[] = {"blacklist", "routes"};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int w = 0; w < 2; w++) {
        std::string n = names[w];
        // Registered after the builds, because every loop reads the filled sets; the names carry
        // no argument or time suffix, so they match the pair strings exactly.
        benchmark::RegisterBenchmark(("lpctrie32_find/" + n).c_str(), trie32, w, false);
        benchmark::RegisterBenchmark(("lpctrie32_find_rlocked/" + n).c_str(), trie32, w, true);
        benchmark::RegisterBenchmark(("rte_lpm_lookup/" + n).c_str(), lpm4, w);
        benchmark::RegisterBenchmark(("lpctrie32_find_chained/" + n).c_str(), trie32_chained, w);
        benchmark::RegisterBenchmark(("rte_lpm_lookup_chained/" + n).c_str(), lpm4_chained, w);
        benchmark::RegisterBenchmark(("lpctrie128_find/" + n).c_str(), trie128, w, false);
        benchmark::RegisterBenchmark(("lpctrie128_find_rlocked/" + n).c_str(), trie128, w, true);
        benchmark::RegisterBenchmark(("rte_lpm6_lookup/" + n).c_str(), lpm6, w);
        pairs.push_back({"lpctrie32_find/" + n, "rte_lpm_lookup/" + n});
        // The locked trie is compared with the unlocked peer, so the ratio includes the lock's
        // cost.
        pairs.push_back({"lpctrie32_find_rlocked/" + n, "rte_lpm_lookup/" + n});
        pairs.push_back({"lpctrie32_find_chained/" + n, "rte_lpm_lookup_chained/" + n});
        pairs.push_back({"lpctrie128_find/" + n, "rte_lpm6_lookup/" + n});
        pairs.push_back({"lpctrie128_find_rlocked/" + n, "rte_lpm6_lookup/" + n});
    }
    // Returns only after every benchmark has run and the ratios are printed.
    int rc = bench_main_with_ratios(argc, argv, pairs);

    printf("\nsegment bytes per stored prefix\n");
    for (auto &s : sets4)
        printf("  %-12s %8.1f\n", s.name.c_str(), s.bytes_per_prefix);
    for (auto &s : sets6)
        printf("  %-12s %8.1f\n", s.name.c_str(), s.bytes_per_prefix);
    return rc;
}
