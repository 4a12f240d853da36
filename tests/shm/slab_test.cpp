/*
 * Slab allocator: exact layout, chunk placement and bitmaps, list order,
 * merging, error messages and exhaustion, plus a randomized workload that
 * checks the allocator's structure and that every page comes back.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "log_capture.h"
#include "shm_rwlock.h"
#include "shm_fixture.h"
#include "slab_check.h"

namespace {

// Every offset, count and bitmap value in these tests assumes 4096-byte pages, so other page sizes
// skip.
class SlabTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (page_size != 4096)
            GTEST_SKIP() << "the exact figures assume 4096-byte pages";
    }
    private_segment seg;
    void *base() { return seg.base(); }
    shm_header *hdr() { return seg.hdr(); }
    // Maps a pointer to its page descriptor: a pointer 100 bytes into the third data page gives (2
    // * 4096 + 100) >> 12 = 2. The descriptors form one array with one entry per data page.
    slab_page *desc_of(void *p)
    {
        uint64_t i = ((char *)p - (char *)base() - hdr()->data_off) >> page_shift;
        return &slab_descs(base())[i];
    }
    uint64_t off(const void *p) { return (uint64_t)((const char *)p - (const char *)base()); }
};

// A fresh segment holds one free run of all 2544 data pages, headed by the first descriptor. Class
// list heads sit at 120 + 24 * q, from 120 for class 0 to 312 for class 8, and the head of an
// empty list points at itself.
TEST_F(SlabTest, FreshDefaultLayout)
{
    EXPECT_EQ(hdr()->lock_word, 0u);
    EXPECT_EQ(hdr()->class_stats_off, 0x150u);
    EXPECT_EQ(hdr()->descs_off, 0x270u);
    EXPECT_EQ(hdr()->descs_end_off, 0xF0F0u);
    EXPECT_EQ(hdr()->data_off, 0x10000u);
    EXPECT_EQ(hdr()->free_page_count, 2544u);
    EXPECT_EQ(hdr()->free_runs.next, 0x270u);
    EXPECT_EQ(hdr()->free_runs.info, 0u);
    slab_page *d0 = slab_descs(base());
    EXPECT_EQ(d0->info, 2544u);
    EXPECT_EQ(d0->next, 8u);
    EXPECT_EQ(d0->prev, 8u);
    for (uint64_t q = 0; q < 9; q++) {
        slab_page *h = &slab_class_heads(base())[q];
        EXPECT_EQ(h->next, 120 + 24 * q);
        EXPECT_EQ(h->info, 0u);
        EXPECT_EQ(slab_class_stats(base())[q].chunks_total, 0u);
    }
    EXPECT_EQ(slab_check(base()), "");
}

// Sizes up to 2048 round up to a power of two with 8 as the smallest: 0 through 8 go to class 0, 9
// to class 1, 65 to class 4 and 1025 to class 8. Larger sizes take whole pages, and 12289 bytes
// need 4.
TEST_F(SlabTest, SizeToClassOrPages)
{
    struct {
        uint64_t size;
        int cls;        /* -1: whole pages */
        uint64_t pages;
    } cases[] = {
        {0, 0, 0},       {1, 0, 0},     {8, 0, 0},     {9, 1, 0},     {16, 1, 0},
        {17, 2, 0},      {64, 3, 0},    {65, 4, 0},    {1025, 8, 0},  {2048, 8, 0},
        {2049, -1, 1},   {4096, -1, 1}, {4097, -1, 2}, {8192, -1, 2}, {12289, -1, 4},
    };
    for (auto &c : cases) {
        // A fresh segment per case keeps the counters at zero.
        private_segment s;
        void *p = slab_alloc_locked(s.base(), c.size);
        ASSERT_NE(p, nullptr) << c.size;
        slab_class_stat *st = slab_class_stats(s.base());
        uint64_t requests = 0;
        for (int q = 0; q < 9; q++)
            requests += st[q].requests;
        // A chunk request takes one page for its class; a page request marks its first descriptor
        // RUN_FIRST with the page count and the rest RUN_INNER.
        if (c.cls >= 0) {
            EXPECT_EQ(st[c.cls].requests, 1u) << c.size;
            EXPECT_EQ(st[c.cls].chunks_used, 1u) << c.size;
            EXPECT_EQ(s.hdr()->free_page_count, 2543u) << c.size;
        } else {
            EXPECT_EQ(requests, 0u) << "page requests are counted nowhere: " << c.size;
            EXPECT_EQ(s.hdr()->free_page_count, 2544u - c.pages) << c.size;
            slab_page *d = slab_descs(s.base());
            EXPECT_EQ(d->info, RUN_FIRST | c.pages) << c.size;
            for (uint64_t i = 1; i < c.pages; i++)
                EXPECT_EQ(d[i].info, RUN_INNER) << c.size;
        }
    }
}

// Fine pages keep their bitmap in their own first chunks, so the first chunk handed out comes
// after it. For 8 bytes the bitmap fills 64 bytes, or 8 chunks, which leaves 512 - 8 = 504 chunks
// and sets bits 0 to 8 (0x1FF). For 16 bytes the bitmap takes 2 chunks (254 left, 0x7), and for 32
// bytes it takes 1 (127 left, 0x3).
TEST_F(SlabTest, FirstChunkOfEachClass)
{
    struct {
        uint64_t size;
        uint64_t offset_in_page;
        uint64_t kind;
        uint64_t bitmap_word0;   /* fine pages */
        uint64_t info;
        uint64_t chunks_total;
    } cases[] = {
        {8, 64, PAGE_FINE, 0x1FF, 3, 504},
        {16, 32, PAGE_FINE, 0x7, 4, 254},
        {32, 32, PAGE_FINE, 0x3, 5, 127},
        {64, 0, PAGE_MID, 0, 1, 64},
        {128, 0, PAGE_COARSE, 0, 0x100000007, 32},
        {256, 0, PAGE_COARSE, 0, 0x100000008, 16},
        {512, 0, PAGE_COARSE, 0, 0x100000009, 8},
        {1024, 0, PAGE_COARSE, 0, 0x10000000A, 4},
        {2048, 0, PAGE_COARSE, 0, 0x10000000B, 2},
    };
    for (auto &c : cases) {
        private_segment s;
        char *p = static_cast<char *>(slab_alloc_locked(s.base(), c.size));
        ASSERT_NE(p, nullptr);
        char *page = static_cast<char *>(_lfof_(s.base(), s.hdr()->data_off));
        EXPECT_EQ((uint64_t)(p - page), c.offset_in_page) << c.size;
        slab_page *d = slab_descs(s.base());
        // The page kind is kept in the low two bits of prev.
        EXPECT_EQ(d->prev & 3, c.kind) << c.size;
        EXPECT_EQ(d->info, c.info) << c.size;
        if (c.kind == PAGE_FINE) {
            EXPECT_EQ(*reinterpret_cast<uint64_t *>(page), c.bitmap_word0) << c.size;
        }
        // The class is the power of two's exponent minus 3: 8 gives 0, and 2048 gives 11 - 3 = 8.
        uint64_t q = (uint64_t)__builtin_ctzll(c.size < 8 ? 8 : c.size) - 3;
        EXPECT_EQ(slab_class_stats(s.base())[q].chunks_total, c.chunks_total) << c.size;
        /* the page is the only element of its class list */
        uint64_t head = 120 + 24 * q;
        // The head's next points at the page and the page's next back at the head, with prev
        // adding the kind bits.
        EXPECT_EQ(slab_class_heads(s.base())[q].next, s.hdr()->descs_off);
        EXPECT_EQ(d->next, head);
        EXPECT_EQ(d->prev, head | c.kind);
    }
}

TEST_F(SlabTest, FullFinePageLeavesAndRejoinsItsClassList)
{
    // 504 chunks of 8 bytes fill exactly one fine page.
    std::vector<void *> chunks;
    for (int i = 0; i < 504; i++)
        chunks.push_back(slab_alloc_locked(base(), 8));
    slab_page *first = desc_of(chunks[0]);
    // A full page has no list links; only its kind bits stay in prev.
    EXPECT_EQ(first->next, 0u) << "a full page leaves its class list";
    EXPECT_EQ(first->prev, (uint64_t)PAGE_FINE);
    EXPECT_EQ(slab_class_heads(base())[0].next, 120u) << "class list is empty";

    void *c505 = slab_alloc_locked(base(), 8);
    EXPECT_NE(desc_of(c505), first) << "the 505th chunk takes a second page";
    // Two fine pages of 504 chunks each.
    EXPECT_EQ(slab_class_stats(base())[0].chunks_total, 1008u);

    slab_free_locked(base(), chunks[200]);
    // A freed chunk makes a full page usable again, and that page goes in front of the second
    // page.
    EXPECT_EQ(slab_class_heads(base())[0].next, off(first)) << "freed page goes to the front";
    EXPECT_EQ(desc_of(c505)->prev, off(first) | PAGE_FINE);
    // Allocation takes from the front page, whose one free chunk is the one just freed.
    EXPECT_EQ(slab_alloc_locked(base(), 8), chunks[200]) << "the freed chunk is reused first";
    EXPECT_EQ(slab_check(base()), "");
}

TEST_F(SlabTest, FullCoarseAndMidPagesLeaveTheirLists)
{
    for (uint64_t size : {64u, 128u, 2048u}) {
        private_segment s;
        // Mid pages hold 64 chunks of 64 bytes; coarse pages hold 4096 / size, which is 32 chunks
        // of 128 or 2 of 2048.
        uint64_t per_page = size == 64 ? 64 : 4096 / size;
        std::vector<void *> v;
        for (uint64_t i = 0; i < per_page; i++)
            v.push_back(slab_alloc_locked(s.base(), size));
        slab_page *d = slab_descs(s.base());
        EXPECT_EQ(d->next, 0u) << size;
        slab_free_locked(s.base(), v.back());
        EXPECT_NE(d->next, 0u) << size;
        EXPECT_EQ(slab_alloc_locked(s.base(), size), v.back()) << size;
        EXPECT_EQ(slab_check(s.base()), "") << size;
    }
}

TEST_F(SlabTest, LastChunkFreedReturnsPageMergedOnBothSides)
{
    void *left = slab_alloc_locked(base(), 4096);    /* page 0 */
    void *chunk = slab_alloc_locked(base(), 128);    /* page 1 */
    void *right = slab_alloc_locked(base(), 4096);   /* page 2 */
    // On a fresh segment the four allocations take pages 0 to 3 in order; page 3 keeps the tail
    // run apart from page 2.
    void *guard = slab_alloc_locked(base(), 4096);   /* page 3 keeps the tail apart */
    ASSERT_EQ(desc_of(chunk) - desc_of(left), 1);
    ASSERT_EQ(desc_of(right) - desc_of(left), 2);
    slab_free_locked(base(), left);
    slab_free_locked(base(), right);
    // 2544 - 4 + 2 = 2542 pages are free, with pages 0 and 2 as separate runs.
    EXPECT_EQ(hdr()->free_page_count, 2542u);

    // Freeing the last chunk returns page 1 and merges it with both neighbours into one 3-page
    // run, and the class counters drop to zero.
    slab_free_locked(base(), chunk);
    EXPECT_EQ(slab_class_stats(base())[4].chunks_total, 0u);
    EXPECT_EQ(slab_class_stats(base())[4].chunks_used, 0u);
    EXPECT_EQ(hdr()->free_page_count, 2543u);
    slab_page *d0 = slab_descs(base());
    EXPECT_EQ(hdr()->free_runs.next, off(d0)) << "merged run is at the front";
    EXPECT_EQ(d0->info, 3u) << "pages 0..2 form one run";
    // The last descriptor of a run points back at the first one, and a middle descriptor is
    // cleared.
    EXPECT_EQ(d0[2].prev, off(d0)) << "tail mark";
    EXPECT_EQ(d0[1].info | d0[1].next | d0[1].prev, 0u);
    EXPECT_EQ(slab_check(base()), "");

    slab_free_locked(base(), guard);
    EXPECT_EQ(hdr()->free_page_count, 2544u);
    // Freeing page 3 joins the 3-page run to the tail run, leaving one run of every page.
    EXPECT_EQ(d0->info, 2544u) << "everything merged back into one run";
    EXPECT_EQ(slab_check(base()), "");
}

TEST_F(SlabTest, FreedRunsAreTakenLifoAndFromTheirLowestPages)
{
    // Seven 3-page runs fill pages 0 to 20 with no gaps.
    std::vector<void *> runs;
    for (int i = 0; i < 7; i++)
        runs.push_back(slab_alloc_locked(base(), 3 * 4096));
    /* R1, R2, R3 are runs 0, 2, 4: separated by runs that stay allocated */
    slab_free_locked(base(), runs[0]);
    slab_free_locked(base(), runs[2]);
    slab_free_locked(base(), runs[4]);
    EXPECT_EQ(hdr()->free_runs.next, off(desc_of(runs[4])));
    EXPECT_EQ(desc_of(runs[4])->next, off(desc_of(runs[2])));
    EXPECT_EQ(desc_of(runs[2])->next, off(desc_of(runs[0])));
    // Freed runs are pushed at the front, so the list reads R3, R2, R1 and then the tail run,
    // which starts three 24-byte descriptors past that of runs[6].
    EXPECT_EQ(desc_of(runs[0])->next, off(desc_of(runs[6])) + 3 * 24) << "then the big tail run";

    void *p = slab_alloc_locked(base(), 2 * 4096);
    // Allocation is first fit from the front of the list, so the 2 pages come from R3's lowest
    // pages and its 1-page remainder stays at the front.
    EXPECT_EQ(p, runs[4]) << "first fit takes the lowest pages of R3";
    slab_page *rest = desc_of(runs[4]) + 2;
    EXPECT_EQ(hdr()->free_runs.next, off(rest)) << "the remainder keeps R3's place";
    EXPECT_EQ(rest->info, 1u);
    EXPECT_EQ(slab_check(base()), "");
}

TEST_F(SlabTest, BadFreesAreLoggedAndChangeNothing)
{
    log_capture log;
    char *c64 = static_cast<char *>(slab_alloc_locked(base(), 64));
    char *c8 = static_cast<char *>(slab_alloc_locked(base(), 8));
    char *two = static_cast<char *>(slab_alloc_locked(base(), 8192));
    char *page_of_c8 = static_cast<char *>(slab_page_addr(base(), desc_of(c8)));
    // Snapshot of the whole segment: each bad free must log exactly one line and change no byte.
    std::vector<char> before((char *)base(), (char *)base() + seg.size());

    // c8 + 8 is the next chunk of c8's page, still free, and page 100 of the data area was never
    // allocated.
    struct {
        void *p;
        const char *message;
    } cases[] = {
        {c64 + 8, "[ERROR]: slab_free(): pointer to wrong chunk"},
        {two + 4096, "[ERROR]: slab_free(): pointer to wrong page"},
        {two + 100, "[ERROR]: slab_free(): pointer to wrong chunk"},
        {page_of_c8, "[ERROR]: slab_free(): pointer to wrong chunk"},   /* its bitmap */
        {(char *)base() + 100, "[ERROR]: slab_free(): outside of pool"},
        {(char *)base() + seg.size(), "[ERROR]: slab_free(): outside of pool"},
        {c8 + 8, "[WARN]: slab_free(): chunk is already free"},
        {(char *)base() + hdr()->data_off + 100 * 4096, "[WARN]: slab_free(): page is already free"},
    };
    for (auto &c : cases) {
        size_t lines = log.lines();
        slab_free_locked(base(), c.p);
        EXPECT_EQ(log.lines(), lines + 1) << c.message;
        EXPECT_NE(log.text().rfind(c.message), std::string::npos) << c.message;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), (char *)base())) << c.message;
    }

    // c8 and c64 were the only chunks in their pages, so these frees return their pages; freeing
    // c8 and two again then reports a free page rather than a free chunk.
    slab_free_locked(base(), c8);
    slab_free_locked(base(), c64);
    slab_free_locked(base(), two);
    size_t lines = log.lines();
    slab_free_locked(base(), c8);
    slab_free_locked(base(), two);
    EXPECT_EQ(log.lines(), lines + 2);
    // Only the tail of the log is searched, so the message must come from the last two frees.
    std::string t = log.text().substr(log.text().size() - 120);
    EXPECT_NE(t.find("slab_free(): page is already free"), std::string::npos) << t;
    EXPECT_EQ(hdr()->free_page_count, 2544u);
    EXPECT_EQ(slab_check(base()), "");
}

TEST_F(SlabTest, DoubleFreeOfChunkInLiveFinePage)
{
    log_capture log;
    void *a = slab_alloc_locked(base(), 16);
    void *b = slab_alloc_locked(base(), 16);
    slab_free_locked(base(), a);
    std::vector<char> before((char *)base(), (char *)base() + seg.size());
    slab_free_locked(base(), a);
    EXPECT_TRUE(log.contains("[WARN]: slab_free(): chunk is already free"));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), (char *)base()));
    // b keeps the page live, so the double free is caught in the bitmap and the used count stays
    // at 1.
    EXPECT_EQ(slab_class_stats(base())[1].chunks_used, 1u);
    slab_free_locked(base(), b);
}

TEST_F(SlabTest, ExhaustionCountsFailures)
{
    // A 64-page segment runs out of pages quickly.
    private_segment small(64 * 4096);
    std::vector<void *> got;
    for (;;) {
        void *p = slab_alloc_locked(small.base(), 1024);
        if (!p)
            break;
        got.push_back(p);
    }
    // Class 7 is 1024 bytes, since 10 - 3 = 7. The first failing request counts once, and requests
    // include it.
    slab_class_stat *st = &slab_class_stats(small.base())[7];
    EXPECT_EQ(st->failures, 1u);
    EXPECT_EQ(st->requests, got.size() + 1);
    EXPECT_EQ(small.hdr()->free_page_count, 0u);
    // With no page free, an 8-byte request fails in class 0; a whole-page request fails too but is
    // counted in no class.
    EXPECT_EQ(slab_alloc_locked(small.base(), 8), nullptr);
    EXPECT_EQ(slab_class_stats(small.base())[0].failures, 1u);
    EXPECT_EQ(slab_alloc_locked(small.base(), 4096), nullptr);
    EXPECT_EQ(slab_class_stats(small.base())[0].failures, 1u) << "page requests count nowhere";

    slab_stats stats;
    slab_stats_read_locked(small.base(), &stats);
    slab_stats_finish(&stats);
    EXPECT_EQ(stats.pages_free, 0u);
    EXPECT_EQ(stats.bytes_total, 64u * 4096);
    EXPECT_EQ(stats.bytes_used, got.size() * 1024);

    for (void *p : got)
        slab_free_locked(small.base(), p);
    EXPECT_EQ(slab_check(small.base()), "");
    // After all the frees, the first descriptor's run covers every free page.
    EXPECT_EQ(slab_descs(small.base())->info, small.hdr()->free_page_count);
}

TEST_F(SlabTest, StatisticsCountWholePagesAndChunks)
{
    slab_alloc_locked(base(), 8);
    slab_alloc_locked(base(), 100);
    slab_alloc_locked(base(), 3 * 4096);
    slab_stats st;
    slab_stats_read_locked(base(), &st);
    slab_stats_finish(&st);
    // bytes_total counts the whole segment, 2560 pages of 4096 bytes, of which the first 16
    // (data_off 0x10000) hold metadata.
    EXPECT_EQ(st.bytes_total, 10485760u);
    EXPECT_EQ(st.pages_total, 2544u);
    EXPECT_EQ(st.pages_free, 2544u - 5);
    // bytes_alloc counts the capacity of the pages and runs in use: a fine page of 504 chunks of
    // 8, a page of 32 chunks of 128, and the 3-page run. bytes_used counts the rounded requests,
    // so 100 bytes count as 128.
    EXPECT_EQ(st.bytes_alloc, 504u * 8 + 32 * 128 + 3 * 4096);
    EXPECT_EQ(st.bytes_used, 8u + 128 + 3 * 4096);
}

/* Random allocations and frees of every size; data written into each block
 * must survive, the lists must stay consistent, and freeing everything must
 * give back one run of every page. */
TEST_F(SlabTest, RandomWorkloadKeepsStructureAndReturnsEveryPage)
{
    // A fixed seed makes every failure repeatable.
    std::mt19937_64 rng(20261216);
    // Blocks are keyed by address, each with its size and fill byte; ordering by address lets a
    // new block be checked against its neighbours for overlap.
    std::map<char *, std::pair<uint64_t, unsigned char>> live;
    auto verify_all = [&] {
        for (auto &[p, meta] : live) {
            // Checking every 61st byte is enough to catch a block overwritten by a neighbour or by
            // allocator metadata.
            for (uint64_t i = 0; i < meta.first; i += 61) {
                ASSERT_EQ((unsigned char)p[i], meta.second);
            }
        }
    };
    for (int step = 0; step < 20000; step++) {
        bool do_alloc = live.empty() || rng() % 100 < 55;
        if (do_alloc) {
            // One request in ten may need whole pages, up to 20000 bytes; the rest fit in chunks.
            uint64_t size = rng() % 10 == 0 ? 1 + rng() % 20000 : 1 + rng() % 2048;
            char *p = static_cast<char *>(slab_alloc_locked(base(), size));
            // A failed allocation is skipped, since the segment can fill.
            if (!p)
                continue;
            auto it = live.upper_bound(p);
            if (it != live.end()) {
                ASSERT_LE(p + size, it->first) << "overlaps the next block";
            }
            if (it != live.begin()) {
                auto prev = std::prev(it);
                ASSERT_LE(prev->first + prev->second.first, p) << "overlaps the previous block";
            }
            unsigned char tag = (unsigned char)rng();
            memset(p, tag, size);
            live[p] = {size, tag};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            slab_free_locked(base(), it->first);
            live.erase(it);
        }
        if (step % 2000 == 0) {
            verify_all();
            ASSERT_EQ(slab_check(base()), "") << "step " << step;
        }
    }
    verify_all();
    for (auto &[p, meta] : live)
        slab_free_locked(base(), p);
    EXPECT_EQ(slab_check(base()), "");
    EXPECT_EQ(hdr()->free_page_count, 2544u);
    // The first descriptor again heads a single run of all pages.
    EXPECT_EQ(slab_descs(base())->info, 2544u) << "one run again";
    for (uint64_t q = 0; q < 9; q++) {
        EXPECT_EQ(slab_class_stats(base())[q].chunks_used, 0u);
        EXPECT_EQ(slab_class_stats(base())[q].chunks_total, 0u);
    }
}

TEST_F(SlabTest, LockingFormsReportAHeldLock)
{
    log_capture log;
    // With a writer recorded in the header, the locking forms give up.
    hdr()->lock_word = RWLOCK_WRITER;
    cpu_count = 1;   /* one attempt and one sleep per pass keeps this short */
    // slab_alloc returns null and logs an error when it cannot take the write lock.
    EXPECT_EQ(slab_alloc(base(), 8), nullptr);
    EXPECT_TRUE(log.contains("[ERROR]: slab_alloc: could not get write lock"));
    hdr()->lock_word = 0;
    shm_process_init();
    void *p = slab_calloc(base(), 100);
    ASSERT_NE(p, nullptr);
    // slab_calloc must release the lock it took.
    EXPECT_EQ(hdr()->lock_word, 0u);
    slab_free(base(), p);
    // slab_free took the lock and returned the chunk, so class 4 counts no used chunk.
    EXPECT_EQ(slab_class_stats(base())[4].chunks_used, 0u);
}

}  // namespace
