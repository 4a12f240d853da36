/*
 * Prefix tries, both widths through one typed suite.
 *
 * trie_check() walks a trie and verifies every structural invariant the
 * lookup relies on (parent links, slot counters against the slots, child
 * keys against their slots, slen bounds, alias order and back links), and
 * that the allocator's per-class usage equals exactly the records that are
 * reachable, so a node leaked or freed twice by a rebalancing step shows up
 * at the step that did it. Lookups are compared with a brute-force
 * longest-prefix match over a std::map of the stored prefixes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "shm_fixture.h"
#include "shm_log.h"
#include "shm_lpctrie.h"
#include "shm_slab.h"

namespace {

using u128 = unsigned __int128;

// Adapts the 32-bit and 128-bit C interfaces to one key type K so each typed test runs unchanged
// on both. KL is the key length in bits.
template <typename K>
struct width;

template <>
struct width<uint32_t> {
    static constexpr unsigned KL = 32;
    static lpctrie32_head *create(void *p) { return lpctrie32_create(p); }
    static int64_t insert(void *p, lpctrie32_head *h, uint32_t k, uint32_t m, uint64_t e)
    {
        return lpctrie32_insert(p, h, k, m, e);
    }
    static uint64_t find(void *p, const lpctrie32_head *h, uint32_t k) { return lpctrie32_find(p, h, k); }
    static int64_t del(void *p, lpctrie32_head *h, uint32_t k, uint32_t m)
    {
        return lpctrie32_delete(p, h, k, m);
    }
};

template <>
struct width<u128> {
    static constexpr unsigned KL = 128;
    static lpctrie128_head *create(void *p) { return lpctrie128_create(p); }
    static int64_t insert(void *p, lpctrie128_head *h, u128 k, u128 m, uint64_t e)
    {
        // 128-bit keys and masks are passed as low and high 64-bit halves, low half first.
        return lpctrie128_insert(p, h, (uint64_t)k, (uint64_t)(k >> 64), (uint64_t)m,
                                 (uint64_t)(m >> 64), e);
    }
    static uint64_t find(void *p, const lpctrie128_head *h, u128 k)
    {
        return lpctrie128_find(p, h, (uint64_t)k, (uint64_t)(k >> 64));
    }
    static int64_t del(void *p, lpctrie128_head *h, u128 k, u128 m)
    {
        return lpctrie128_delete(p, h, (uint64_t)k, (uint64_t)(k >> 64), (uint64_t)m,
                                 (uint64_t)(m >> 64));
    }
};

template <typename K>
K mask_of(unsigned plen)
{
    // Sets the top plen bits; for a 32-bit key, plen 8 gives 0xFF000000. plen 0 is handled apart
    // because shifting by the full width KL is undefined.
    return plen == 0 ? 0 : (K)(~(K)0 << (width<K>::KL - plen));
}

// Always prints 32 hex digits, high half first, even for a 32-bit key.
std::string hex(u128 v)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%016llx%016llx", (unsigned long long)(v >> 64),
             (unsigned long long)v);
    return buf;
}

/* Allocator usage by chunk class and whole pages, as the walk predicts it. */
struct usage {
    // chunks[i] counts chunks of 2^(i+3) bytes, so index 0 is the 8-byte class. run_pages counts
    // pages taken by allocations too large for any chunk class.
    std::vector<uint64_t> chunks;
    uint64_t run_pages = 0;

    void add(uint64_t size)
    {
        if (size > max_chunk_size) {
            // Whole pages, rounded up: a size of one page plus one byte counts two pages.
            run_pages += (size + page_size - 1) >> page_shift;
            return;
        }
        // Finds the smallest power of two from 8 up that holds size; 24 bytes gives s = 5, the
        // 32-byte class at index 2. at() throws if that class index does not exist.
        unsigned s = 3;
        while ((1ULL << s) < size)
            s++;
        chunks.at(s - 3)++;
    }
};

// What the allocator actually has in use: chunks_used for each class, and for runs the page count
// stored in each run's first descriptor, so every run is counted once.
usage allocator_usage(void *paddr)
{
    usage u;
    uint64_t n = slab_class_count(paddr);
    for (uint64_t q = 0; q < n; q++)
        u.chunks.push_back(slab_class_stats(paddr)[q].chunks_used);
    shm_header *h = shm_hdr(paddr);
    uint64_t ndesc = (h->descs_end_off - h->descs_off) / sizeof(slab_page);
    slab_page *d = slab_descs(paddr);
    // The page kind is in the low bits of prev. For a run, the first page's info carries RUN_FIRST
    // plus the run's page count, and the other pages are marked RUN_INNER.
    for (uint64_t i = 0; i < ndesc; i++)
        if ((d[i].prev & SLAB_KIND_MASK) == PAGE_RUN && d[i].info != RUN_INNER && (d[i].info & RUN_FIRST))
            u.run_pages += d[i].info & ~RUN_FIRST;
    return u;
}

template <typename K>
using prefix_map = std::map<std::pair<K, unsigned>, uint64_t>;   /* (network, plen) -> entry */

template <typename K>
struct walk_stats {
    uint64_t tnodes = 0, leaves = 0, aliases = 0;
    unsigned max_bits = 0;
};

/*
 * A trie in a private segment, with its own head. Everything the segment
 * allocates besides the head belongs to the trie.
 */
template <typename K>
class trie_fixture {
  public:
    using N = lpctrie_node<K>;
    using W = width<K>;
    static constexpr unsigned KL = W::KL;

    // baseline_pages_ is taken after the head exists, so once every prefix is deleted the free
    // page count must come back to exactly this value.
    explicit trie_fixture(uint64_t size = SHM_DEFAULT_SIZE) : seg_(size)
    {
        head_ = W::create(seg_.base());
        baseline_pages_ = seg_.hdr()->free_page_count;
    }

    void *base() const { return seg_.base(); }
    N *head() const { return head_; }
    uint64_t free_pages() const { return seg_.hdr()->free_page_count; }
    uint64_t baseline_pages() const { return baseline_pages_; }

    int64_t insert(K key, unsigned plen, uint64_t entry)
    {
        return W::insert(base(), head_, key, mask_of<K>(plen), entry);
    }
    int64_t del(K key, unsigned plen) { return W::del(base(), head_, key, mask_of<K>(plen)); }
    uint64_t find(K key) const { return W::find(base(), head_, key); }

    // Maps a segment offset to a node pointer, with LPCTRIE_NONE as null.
    N *at(uint64_t off) const { return off == LPCTRIE_NONE ? nullptr : static_cast<N *>(_lfof_(base(), off)); }
    uint64_t off(const void *p) const { return shm_off(base(), p); }
    // The head has one slot, children_off[0], which holds the topmost node, or LPCTRIE_NONE when
    // the trie is empty.
    N *top() const { return at(head_->children_off[0]); }

    /* Allocations outside the trie, to drive the allocator to its limit. */
    void *take(uint64_t size)
    {
        // Ballast is remembered with its size so that check() counts it as expected usage and the
        // exact comparison still holds.
        void *p = slab_alloc_locked(base(), size);
        if (p)
            ballast_[p] = size;
        return p;
    }
    void give_back(void *p)
    {
        slab_free_locked(base(), p);
        ballast_.erase(p);
    }

    /* Internal nodes from the top down along key's index bits. */
    std::vector<N *> path(K key) const
    {
        std::vector<N *> out;
        // Descends while the node is internal (bits != 0), taking the slot the key selects. It
        // stops where the key leaves the node's prefix, and returns the nodes from the top down to
        // the deepest one.
        for (N *n = top(); n && n->bits; n = at(n->children_off[index(key, n)])) {
            // The key differs from the node above pos + bits. The shift is done in two steps
            // because pos + bits may equal KL, and a single shift by KL would be undefined.
            if (((key ^ n->key) >> n->pos) >> n->bits)
                break;
            out.push_back(n);
        }
        return out;
    }

    /* Walks the trie; "" when sound. Fills stored and stats when given. */
    std::string check(prefix_map<K> *stored = nullptr, walk_stats<K> *st = nullptr) const
    {
        walk_stats<K> local;
        // A local stats record is used when the caller asks for none, so visit can always count.
        st = st ? st : &local;
        usage want;
        want.chunks.assign(slab_class_count(base()), 0);
        // The head is a leaf-sized chunk and is always in use, even in an empty trie.
        want.add(lpctrie_leaf_size<K>);   /* the head */
        for (auto &[p, size] : ballast_)
            want.add(size);
        // The head must keep pos and slen at KL, bits at 0 and no parent; visit relies on these
        // when it checks the topmost node.
        if (head_->pos != KL || head_->slen != KL || head_->bits != 0 || head_->parent_off != LPCTRIE_NONE)
            return "head fields changed";
        std::string err;
        if (N *t = top())
            err = visit(t, head_, stored, st, &want);
        if (!err.empty())
            return err;
        usage got = allocator_usage(base());
        // Equality in every class, so one chunk too many (a leak) or too few (a double free) after
        // a rebalancing step fails here.
        for (size_t q = 0; q < want.chunks.size(); q++)
            if (got.chunks[q] != want.chunks[q])
                return "class " + std::to_string(q) + ": " + std::to_string(got.chunks[q]) +
                       " chunks used, trie holds " + std::to_string(want.chunks[q]);
        if (got.run_pages != want.run_pages)
            return "run pages " + std::to_string(got.run_pages) + ", trie holds " + std::to_string(want.run_pages);
        return "";
    }

  private:
    // The slot of key in n. Where the key agrees with the node above pos + bits, and the node key
    // is zero below that, the XOR leaves only the index bits: with pos 4 and bits 2, key bits 5..4
    // = 10 give slot 2.
    static uint64_t index(K key, const N *n) { return (uint64_t)((key ^ n->key) >> n->pos); }

    std::string visit(const N *n, const N *parent, prefix_map<K> *stored, walk_stats<K> *st, usage *want) const
    {
        auto where = [n] {
            return "node " + hex(n->key) + "/" + std::to_string(n->pos) + "+" + std::to_string(n->bits);
        };
        // Compared with the node the walk actually came from, not with anything the node says
        // about itself.
        if (n->parent_off != off(parent))
            return where() + ": parent_off does not name its parent";
        // Only the head has pos equal to KL.
        if (n->pos >= KL)
            return where() + ": pos at or above KEYLENGTH below the head";
        if (n->bits == 0)
            return visit_leaf(n, stored, st, want, where);

        st->tnodes++;
        st->max_bits = std::max<unsigned>(st->max_bits, n->bits);
        want->add(lpctrie_tnode_size<K>(n->bits));
        unsigned top = n->pos + n->bits;
        if (top > KL)
            return where() + ": pos + bits above KEYLENGTH";
        // The shift keeps only the bits below pos + bits. At top == KL it would keep the whole
        // key, so that case is skipped.
        if (top < KL && (n->key << (KL - top)) != 0)
            return where() + ": key has bits below pos + bits";
        if (n->slen < n->pos)
            return where() + ": slen below pos";
        // The node's bits must lie wholly below its parent's index bits; this is not required
        // under the head.
        if (parent != head_ && top > parent->pos)
            return where() + ": reaches into its parent's index bits";

        uint64_t slots = 1ULL << n->bits, empty = 0, full = 0, used = 0;
        for (uint64_t i = 0; i < slots; i++) {
            const N *x = at(n->children_off[i]);
            if (!x) {
                empty++;
                continue;
            }
            used++;
            // Every child must share the node's bits above pos + bits.
            if (top < KL && ((x->key ^ n->key) >> top) != 0)
                return where() + ": child " + std::to_string(i) + " differs above the node";
            // With the bits above agreeing, the child's own key must select exactly the slot it is
            // stored in.
            if (index(x->key, n) != i)
                return where() + ": child " + std::to_string(i) + " sits in the wrong slot";
            // A node's slen is at least that of each child below it.
            if (x->slen > n->slen)
                return where() + ": child " + std::to_string(i) + " has a larger slen";
            // A full child is an internal child whose bits end right at this node's pos, with no
            // skipped bits in between.
            if (x->bits && x->pos + x->bits == n->pos)
                full++;
            std::string err = visit(x, n, stored, st, want);
            if (!err.empty())
                return err;
        }
        // The stored counters have type K, so the slot counts are cast to K before comparing.
        if ((K)empty != n->empty_children || (K)full != n->full_children)
            return where() + ": counters " + std::to_string((uint64_t)n->empty_children) + "/" +
                   std::to_string((uint64_t)n->full_children) + ", slots say " +
                   std::to_string(empty) + "/" + std::to_string(full);
        /* one child can stay behind an inflation whose split half emptied */
        if (used < 1)
            return where() + ": no children";
        return "";
    }

    template <typename Where>
    std::string visit_leaf(const N *l, prefix_map<K> *stored, walk_stats<K> *st, usage *want,
                           Where where) const
    {
        st->leaves++;
        want->add(lpctrie_leaf_size<K>);
        // Leaves keep their prefixes as an alias list and must have both counters at zero.
        if (l->empty_children || l->full_children)
            return where() + ": leaf with counters";
        // The first alias's pprev_off must name the leaf's own children_off[0], where the list
        // starts; after that, each alias's pprev_off names the previous alias.
        uint64_t pprev = off(&l->children_off[0]);
        int last = -1;
        unsigned n = 0;
        for (uint64_t a_off = l->children_off[0]; a_off != LPCTRIE_NONE;) {
            auto *a = static_cast<const lpctrie_alias *>(_lfof_(base(), a_off));
            st->aliases++;
            n++;
            want->add(sizeof(lpctrie_alias));
            if (a->pprev_off != pprev)
                return where() + ": alias with a wrong pprev_off";
            // slen must strictly increase along the list, so the longest prefix comes first and no
            // length appears twice.
            if ((int)a->slen <= last)
                return where() + ": aliases out of order";
            if (a->slen > KL || a->slen > l->slen)
                return where() + ": alias slen above the leaf's";
            // The network must be zero below its prefix: plen 8 on a 32-bit key gives slen 24, and
            // key << 8 must be 0.
            if (a->slen > 0 && a->slen < KL && (l->key << (KL - a->slen)) != 0)
                return where() + ": key has host bits under an alias";
            // slen KL is the /0 prefix, which only key 0 can carry.
            if (a->slen == KL && l->key != 0)
                return where() + ": /0 alias on a nonzero key";
            // Recorded as (network, KL − slen), which is (network, plen), mapped to the entry.
            if (stored)
                (*stored)[{l->key, KL - a->slen}] = a->entry_off;
            last = a->slen;
            pprev = a_off;   /* next_off is the alias's first word */
            a_off = a->next_off;
        }
        if (n == 0)
            return where() + ": leaf without aliases";
        return "";
    }

    private_segment seg_;
    N *head_;
    uint64_t baseline_pages_;
    std::map<void *, uint64_t> ballast_;
};

/* Brute-force longest-prefix match. */
template <typename K>
uint64_t lpm(const prefix_map<K> &m, K key)
{
    // Tries every length from KL down to 0 with the key masked to it, so the first hit is the
    // longest match; this costs KL + 1 map lookups per key.
    for (int plen = (int)width<K>::KL; plen >= 0; plen--) {
        auto it = m.find({key & mask_of<K>((unsigned)plen), (unsigned)plen});
        if (it != m.end())
            return it->second;
    }
    return LPCTRIE_NONE;
}

/* An IPv4-shaped value in the top 32 bits of the key. */
template <typename K>
K top32(uint32_t v)
{
    // For 32-bit keys v is unchanged; for 128-bit keys it lands in bits 127..96.
    return (K)v << (width<K>::KL - 32);
}

template <typename K>
class lpctrie : public testing::Test {};
using widths = testing::Types<uint32_t, u128>;
// Every TYPED_TEST below runs once for each of the two widths.
TYPED_TEST_SUITE(lpctrie, widths);

TYPED_TEST(lpctrie, empty_trie)
{
    using K = TypeParam;
    trie_fixture<K> t;
    EXPECT_EQ(t.find(0), LPCTRIE_NONE);
    EXPECT_EQ(t.find(~(K)0), LPCTRIE_NONE);
    // Deleting from an empty trie returns −4, the same code as for any absent prefix.
    EXPECT_EQ(t.del(top32<K>(0x0A000000), 8), -4);
    EXPECT_EQ(t.check(), "");
}

TYPED_TEST(lpctrie, create_lays_out_the_head)
{
    using K = TypeParam;
    trie_fixture<K> t;
    const auto *h = t.head();
    EXPECT_EQ(h->key, (K)0);
    EXPECT_EQ(h->empty_children, (K)0);
    EXPECT_EQ(h->full_children, (K)0);
    EXPECT_EQ(h->pos, width<K>::KL);
    EXPECT_EQ(h->bits, 0);
    EXPECT_EQ(h->slen, width<K>::KL);
    EXPECT_EQ(h->parent_off, LPCTRIE_NONE);
    EXPECT_EQ(h->children_off[0], LPCTRIE_NONE);
}

TYPED_TEST(lpctrie, storing_a_prefix_again_replaces_its_entry)
{
    using K = TypeParam;
    trie_fixture<K> t;
    ASSERT_EQ(t.insert(top32<K>(0x0A000000), 8, 100), 0);
    uint64_t pages = t.free_pages();
    // Storing an existing prefix again replaces its entry in place, adding no alias and using no
    // page.
    ASSERT_EQ(t.insert(top32<K>(0x0A000000), 8, 200), 0);
    walk_stats<K> st;
    prefix_map<K> stored;
    ASSERT_EQ(t.check(&stored, &st), "");
    EXPECT_EQ(st.aliases, 1u);
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_EQ(t.find(top32<K>(0x0A010203)), 200u);
    EXPECT_EQ(t.free_pages(), pages);
}

TYPED_TEST(lpctrie, prefixes_of_one_network_share_a_leaf)
{
    using K = TypeParam;
    constexpr unsigned KL = width<K>::KL;
    trie_fixture<K> t;
    ASSERT_EQ(t.insert(top32<K>(0x0A000000), 8, 8), 0);
    ASSERT_EQ(t.insert(top32<K>(0x0A000000), 16, 16), 0);
    ASSERT_EQ(t.insert(top32<K>(0x0A000000), 12, 12), 0);
    walk_stats<K> st;
    ASSERT_EQ(t.check(nullptr, &st), "");
    EXPECT_EQ(st.leaves, 1u);
    EXPECT_EQ(st.aliases, 3u);

    /* the longest prefix first */
    auto *leaf = t.top();
    ASSERT_EQ(leaf->bits, 0);
    std::vector<unsigned> order;
    for (uint64_t a = leaf->children_off[0]; a != LPCTRIE_NONE;
         a = static_cast<lpctrie_alias *>(_lfof_(t.base(), a))->next_off)
        order.push_back(static_cast<lpctrie_alias *>(_lfof_(t.base(), a))->slen);
    // With slen = KL − plen, longest first means slen KL−16, KL−12, KL−8.
    EXPECT_EQ(order, (std::vector<unsigned>{KL - 16, KL - 12, KL - 8}));

    EXPECT_EQ(t.find(top32<K>(0x0A000707)), 16u);
    EXPECT_EQ(t.find(top32<K>(0x0A090909)), 12u);
    EXPECT_EQ(t.find(top32<K>(0x0A990909)), 8u);
    EXPECT_EQ(t.find(top32<K>(0x0B000001)), LPCTRIE_NONE);

    /* removing the middle alias keeps the other two and their links */
    ASSERT_EQ(t.del(top32<K>(0x0A000000), 12), 0);
    EXPECT_EQ(t.check(), "");
    EXPECT_EQ(t.find(top32<K>(0x0A090909)), 8u);
    EXPECT_EQ(t.find(top32<K>(0x0A000707)), 16u);
}

TYPED_TEST(lpctrie, default_route_matches_every_key)
{
    using K = TypeParam;
    trie_fixture<K> t;
    ASSERT_EQ(t.insert(0, 0, 1), 0);
    std::mt19937_64 rng(1);
    for (int i = 0; i < 200; i++) {
        // Two 64-bit draws joined into 128 bits; for 32-bit keys the cast keeps the low 32 bits.
        K key = (K)(((u128)rng() << 64) | rng());
        ASSERT_EQ(t.find(key), 1u) << hex(key);
    }
    EXPECT_EQ(t.find(0), 1u);
    EXPECT_EQ(t.find(~(K)0), 1u);

    /* with more specific prefixes around it, misses still fall back to /0 */
    ASSERT_EQ(t.insert(top32<K>(0x0A000000), 8, 2), 0);
    ASSERT_EQ(t.insert(top32<K>(0x0A010200), 24, 3), 0);
    // A full-length prefix on all ones; ~1 differs from it in the lowest bit, so it falls back to
    // /0.
    ASSERT_EQ(t.insert(~(K)0, width<K>::KL, 4), 0);
    ASSERT_EQ(t.check(), "");
    EXPECT_EQ(t.find(top32<K>(0x0A010203)), 3u);
    EXPECT_EQ(t.find(top32<K>(0x0A010303)), 2u);
    EXPECT_EQ(t.find(top32<K>(0x0B010303)), 1u);
    EXPECT_EQ(t.find(~(K)0), 4u);
    EXPECT_EQ(t.find(~(K)1), 1u);
    EXPECT_EQ(t.find(0), 1u);
}

TYPED_TEST(lpctrie, lookup_backtracks_to_shorter_prefixes)
{
    using K = TypeParam;
    trie_fixture<K> t;
    ASSERT_EQ(t.insert(top32<K>(0x0A000000), 8, 8), 0);
    ASSERT_EQ(t.insert(top32<K>(0x0A010200), 24, 24), 0);
    EXPECT_EQ(t.find(top32<K>(0x0A010203)), 24u);
    EXPECT_EQ(t.find(top32<K>(0x0A010303)), 8u);
    EXPECT_EQ(t.find(top32<K>(0x0B010203)), LPCTRIE_NONE);

    /* a dense neighbourhood of hosts under the /24 and the /8: misses
     * below the hosts must climb back through wide nodes */
    for (uint32_t i = 0; i < 64; i++)
        ASSERT_EQ(t.insert(top32<K>(0x0A010200 + 2 * i), 32, 1000 + i), 0);
    ASSERT_EQ(t.check(), "");
    for (uint32_t i = 0; i < 64; i++) {
        EXPECT_EQ(t.find(top32<K>(0x0A010200 + 2 * i)), 1000u + i);
        EXPECT_EQ(t.find(top32<K>(0x0A010200 + 2 * i + 1)), 24u);
    }
    EXPECT_EQ(t.find(top32<K>(0x0A0102FF)), 24u);
    EXPECT_EQ(t.find(top32<K>(0x0A010100)), 8u);
}

TYPED_TEST(lpctrie, deleting_an_absent_prefix_changes_nothing)
{
    using K = TypeParam;
    trie_fixture<K> t;
    ASSERT_EQ(t.insert(top32<K>(0x0A000000), 8, 8), 0);
    uint64_t pages = t.free_pages();
    EXPECT_EQ(t.del(top32<K>(0x0A000000), 24), -4);
    EXPECT_EQ(t.del(top32<K>(0x0A000000), 7), -4);
    EXPECT_EQ(t.del(top32<K>(0x0B000000), 8), -4);
    EXPECT_EQ(t.check(), "");
    EXPECT_EQ(t.find(top32<K>(0x0A000001)), 8u);
    EXPECT_EQ(t.free_pages(), pages);
}

TYPED_TEST(lpctrie, deleting_everything_leaves_an_empty_head)
{
    using K = TypeParam;
    trie_fixture<K> t;
    std::map<std::pair<K, unsigned>, uint32_t> stored;
    for (uint32_t i = 0; i < 3000; i++) {
        // Lengths cycle from 32 down to 24 and keys step by 37. Masking can make two iterations
        // produce the same prefix; the trie then replaces the entry and the map keeps the later
        // one.
        unsigned plen = 32 - (i % 9);
        K key = top32<K>(0xC0A80000 + i * 37) & mask_of<K>(plen);
        ASSERT_EQ(t.insert(key, plen, i), 0);
        stored[{key, plen}] = i;
    }
    std::vector<std::pair<K, unsigned>> all;
    for (auto &[prefix, entry] : stored)
        all.push_back(prefix);
    walk_stats<K> st;
    ASSERT_EQ(t.check(nullptr, &st), "");
    EXPECT_GT(st.tnodes, 50u);
    // The trie has grown past the head and now uses pages of its own.
    EXPECT_LT(t.free_pages(), t.baseline_pages());

    // A random deletion order, so halving and collapsing happen in many different shapes.
    std::shuffle(all.begin(), all.end(), std::mt19937(5));
    for (auto &[key, plen] : all)
        ASSERT_EQ(t.del(key, plen), 0) << hex(key) << "/" << plen;
    EXPECT_EQ(t.top(), nullptr);
    // With the trie empty, check() expects only the head's chunk to be in use.
    EXPECT_EQ(t.check(), "");   /* also: no chunk in use but the head */
    EXPECT_EQ(t.free_pages(), t.baseline_pages());

    // A trie emptied by deletes takes new prefixes again.
    ASSERT_EQ(t.insert(top32<K>(0x0A000000), 8, 8), 0);
    EXPECT_EQ(t.find(top32<K>(0x0A000001)), 8u);
    ASSERT_EQ(t.del(top32<K>(0x0A000000), 8), 0);
    EXPECT_EQ(t.top(), nullptr);
}

TEST(lpctrie_widths, tries_are_independent)
{
    private_segment seg;
    void *p = seg.base();
    lpctrie32_head *h4 = lpctrie32_create(p);
    lpctrie128_head *h6 = lpctrie128_create(p);
    ASSERT_TRUE(h4 && h6);
    ASSERT_EQ(lpctrie32_insert(p, h4, 0x0A000000, 0xFF000000, 8), 0);
    /* ::ffff:10.0.0.1 as a 128-bit number */
    uint64_t lo = 0x0000FFFF0A000001ULL, hi = 0;
    EXPECT_EQ(lpctrie128_find(p, h6, lo, hi), LPCTRIE_NONE);
    EXPECT_EQ(lpctrie32_find(p, h4, 0x0A000001), 8u);
    // Mask low half ~0 << 8 with high half all ones, which is a /120 over ::ffff:10.0.0.0.
    ASSERT_EQ(lpctrie128_insert(p, h6, 0x0000FFFF0A000000ULL, 0, ~0ULL << 8, ~0ULL, 6), 0);
    EXPECT_EQ(lpctrie128_find(p, h6, lo, hi), 6u);
    EXPECT_EQ(lpctrie32_find(p, h4, 0x0B000001), LPCTRIE_NONE);
}

TYPED_TEST(lpctrie, dense_hosts_inflate_nodes)
{
    using K = TypeParam;
    trie_fixture<K> t;
    // 1024 full-length keys 16 apart from one base. Because they are dense, the trie must build
    // nodes of at least 8 bits and stay under 64 internal nodes.
    for (uint32_t i = 0; i < 1024; i++)
        ASSERT_EQ(t.insert(top32<K>(0xC0000200) + ((K)i << 4), width<K>::KL, i), 0);
    walk_stats<K> st;
    ASSERT_EQ(t.check(nullptr, &st), "");
    EXPECT_GE(st.max_bits, 8u);
    EXPECT_LT(st.tnodes, 64u);
    for (uint32_t i = 0; i < 1024; i++)
        ASSERT_EQ(t.find(top32<K>(0xC0000200) + ((K)i << 4)), i);
    // base + 1 lies between two stored keys and is not covered by any of them.
    EXPECT_EQ(t.find(top32<K>(0xC0000200) + 1), LPCTRIE_NONE);
}

/* ---- rebalancing thresholds --------------------------------------------- */

TYPED_TEST(lpctrie, two_leaves_inflate_once_under_any_parent)
{
    using K = TypeParam;
    constexpr unsigned KL = width<K>::KL;
    for (bool under_head : {true, false}) {
        SCOPED_TRACE(under_head ? "under the head" : "under a node");
        trie_fixture<K> t;
        if (!under_head) {
            ASSERT_EQ(t.insert(top32<K>(0xC0000000), 8, 1), 0);
        }
        ASSERT_EQ(t.insert(top32<K>(0x0A000000), KL, 2), 0);
        ASSERT_EQ(t.insert(top32<K>(0x0A000100), KL, 3), 0);   /* differs in bit KL-24 */
        ASSERT_EQ(t.check(), "");
        auto path = t.path(top32<K>(0x0A000000));
        ASSERT_FALSE(path.empty());
        auto *n = path.back();
        EXPECT_EQ(n->bits, 2);
        EXPECT_EQ(n->pos, KL - 24 - 1);
        EXPECT_EQ(n->empty_children, (K)2);
        // The node's parent is the head exactly when no other prefix was stored.
        EXPECT_EQ(n->parent_off == t.off(t.head()), under_head);
    }
}

// One halving case: how many of the 16 slots stay used, whether the node sits directly under the
// head, and the width the test expects afterwards.
struct halve_case {
    unsigned used;
    bool under_head;
    int bits_after;   /* -1: collapsed, 4: stays, 3: halved to 3 or fewer */
};

TYPED_TEST(lpctrie, sixteen_slot_node_halves_stays_or_collapses)
{
    using K = TypeParam;
    constexpr unsigned KL = width<K>::KL;
    // Under a node, 2 or 3 used slots halve and 4 stay. Under the head, 3 used slots stay and 2
    // halve. A single used slot collapses in both.
    const halve_case cases[] = {
        {2, false, 3}, {3, false, 3}, {4, false, 4}, {1, false, -1},
        {2, true, 3},  {3, true, 4},  {1, true, -1},
    };
    const K base = top32<K>(0x0A000000);
    for (const halve_case &c : cases) {
        SCOPED_TRACE("used " + std::to_string(c.used) + (c.under_head ? " under the head" : " under a node"));
        trie_fixture<K> t;
        if (!c.under_head) {
            ASSERT_EQ(t.insert(top32<K>(0xC0000000), 8, 99), 0);
        }
        for (unsigned j = 0; j < 16; j++)
            ASSERT_EQ(t.insert(base + j, KL, j), 0);
        ASSERT_EQ(t.check(), "");
        /* 16 of 16 slots used at pos 0: wide, but pos 0 never inflates */
        auto path = t.path(base);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(path.back()->pos, 0);
        EXPECT_EQ(path.back()->bits, 4);

        /* keep slots 0, 15, 7, 8 (in this order) */
        const unsigned keep[] = {0, 15, 7, 8};
        for (unsigned j = 0; j < 16; j++)
            if (std::find(keep, keep + c.used, j) == keep + c.used) {
                ASSERT_EQ(t.del(base + j, KL), 0);
            }
        ASSERT_EQ(t.check(), "");
        for (unsigned j = 0; j < c.used; j++)
            EXPECT_EQ(t.find(base + keep[j]), keep[j]);

        path = t.path(base);
        if (c.bits_after < 0) {
            /* the single leaf took the node's place */
            EXPECT_TRUE(path.size() == (c.under_head ? 0u : 1u));
            if (c.under_head) {
                EXPECT_EQ(t.top()->key, base);
            }
        } else {
            ASSERT_FALSE(path.empty());
            if (c.bits_after == 4)
                EXPECT_EQ(path.back()->bits, 4);
            else
                EXPECT_LE(path.back()->bits, 3);
        }
    }
}

// A 5-bit node at pos 0 with 8 of its 32 slots used is kept while the allocator is nearly
// exhausted. Deleting one more key asks for halving, which cannot finish. The node must come out
// unchanged, with 25 empty slots and every allocation it made returned; once memory is freed, the
// next delete halves it.
TEST(lpctrie_rebalance, halving_that_runs_out_of_memory_leaves_the_node_as_it_was)
{
    trie_fixture<uint32_t> t;
    const uint32_t base = 0x0A000000;
    ASSERT_EQ(t.insert(0xC0000000, 8, 99), 0);
    for (unsigned j = 0; j < 32; j++)
        ASSERT_EQ(t.insert(base + j, 32, j), 0);
    for (unsigned j = 31; j >= 8; j--)
        ASSERT_EQ(t.del(base + j, 32), 0);
    ASSERT_EQ(t.path(base).back()->pos, 0);
    ASSERT_EQ(t.path(base).back()->bits, 5);   /* 8 of 32 used: stays */

    /* Leave one free chunk for the halved node (256 bytes) and one 64-byte
     * chunk: the first of the three nodes that merge slot pairs fits, the
     * second does not. */
    void *keep = t.take(256), *hole = t.take(256);
    ASSERT_TRUE(keep && hole);
    std::vector<void *> fill;
    // Takes 64-byte chunks until the allocator refuses; then the 256-byte hole and one 64-byte
    // chunk are given back.
    while (void *p = t.take(64))
        fill.push_back(p);
    t.give_back(hole);
    t.give_back(fill.back());
    fill.pop_back();
    // No whole page is left, so the allocator cannot add chunks from a fresh page.
    ASSERT_EQ(t.free_pages(), 0u);

    ASSERT_EQ(t.del(base + 7, 32), 0);   /* 7 of 32: wants to halve */
    ASSERT_EQ(t.check(), "");              /* nothing taken stays taken */
    auto path = t.path(base);
    EXPECT_EQ(path.back()->bits, 5);
    EXPECT_EQ(path.back()->empty_children, 25u);
    for (unsigned j = 0; j < 7; j++)
        EXPECT_EQ(t.find(base + j), j);
    EXPECT_EQ(t.find(base + 7), LPCTRIE_NONE);

    /* with memory back, the next change halves it */
    for (int i = 0; i < 2; i++) {
        // Two more 64-byte chunks are freed, which is enough for the halving to complete.
        t.give_back(fill.back());
        fill.pop_back();
    }
    ASSERT_EQ(t.del(base + 6, 32), 0);
    ASSERT_EQ(t.check(), "");
    EXPECT_LT(t.path(base).back()->bits, 5);
    for (unsigned j = 0; j < 6; j++)
        EXPECT_EQ(t.find(base + j), j);
}

// The inner node above the two hosts is made to name the head as its parent. The next insert into
// that node resizes it, finds that the named parent's slot does not hold the node, and dies with a
// BUG line naming the failed condition.
TEST(lpctrie_bug, resize_aborts_when_a_parent_does_not_hold_the_node)
{
    private_segment seg;
    void *p = seg.base();
    lpctrie32_head *h = lpctrie32_create(p);
    ASSERT_EQ(lpctrie32_insert(p, h, 0xC0000000, 0xFF000000, 1), 0);
    ASSERT_EQ(lpctrie32_insert(p, h, 0x0A000000, ~0u, 2), 0);
    ASSERT_EQ(lpctrie32_insert(p, h, 0x0A000100, ~0u, 3), 0);
    /* the node above the two hosts now claims the head as its parent */
    auto *top = static_cast<lpctrie32_node *>(_lfof_(p, h->children_off[0]));
    auto *inner = static_cast<lpctrie32_node *>(_lfof_(p, top->children_off[0]));
    ASSERT_NE(inner->bits, 0);
    inner->parent_off = shm_off(p, h);
    EXPECT_DEATH(
        {
            log_setfp(stderr);
            lpctrie32_insert(p, h, 0x0A000080, ~0u, 4);   /* lands in the node's slot 1 */
        },
        "\\[CRIT\\]: BUG! node != _lfof_\\(paddr, parent_node->children_off\\[cindex\\]\\) "
        "\\(\\./shm_lpctrie, line [0-9]+\\)");
}

/* ---- differential tests --------------------------------------------------- */

/*
 * Random keys concentrated in a few small ranges, so that nodes there get
 * dense (inflate) and sparse again (halve, collapse) as prefixes come and
 * go, and prefix lengths of every size.
 */
template <typename K>
class key_source {
  public:
    // Four clusters, each with a random base. A cluster varies 6 to 12 bits starting at shift 0, 2
    // or 4. For 128-bit keys the fourth cluster varies bits 80 and up instead, so high bits change
    // too.
    explicit key_source(uint64_t seed) : rng_(seed)
    {
        constexpr unsigned KL = width<K>::KL;
        for (int i = 0; i < 4; i++) {
            cluster c;
            c.base = rand_key();
            c.width = 6 + (unsigned)(rng_() % 7);   /* 64 .. 4096 keys */
            c.shift = i == 3 && KL > 32 ? KL - 48 : (unsigned)(rng_() % 3) * 2;
            clusters_.push_back(c);
        }
    }

    K rand_key() { return (K)(((u128)rng_() << 64) | rng_()); }

    K near_key()
    {
        const cluster &c = clusters_[rng_() % clusters_.size()];
        // Flips a random pattern of width bits, starting at the cluster's shift, into its base.
        return c.base ^ ((K)(rng_() & ((1ULL << c.width) - 1)) << c.shift);
    }

    unsigned rand_plen()
    {
        constexpr unsigned KL = width<K>::KL;
        // 45% full length, 25% between 1 and 8 shorter, 20% between 9 and 20 shorter, 9% anywhere
        // from 0 to KL − 21, and 1% /0.
        unsigned r = (unsigned)(rng_() % 100);
        if (r < 45)
            return KL;
        if (r < 70)
            return KL - 1 - (unsigned)(rng_() % 8);
        if (r < 90)
            return KL - 9 - (unsigned)(rng_() % 12);
        if (r < 99)
            return (unsigned)(rng_() % (KL - 20));
        return 0;
    }

    uint64_t next() { return rng_(); }

  private:
    struct cluster {
        K base;
        unsigned width, shift;
    };
    std::mt19937_64 rng_;
    std::vector<cluster> clusters_;
};

template <typename K>
struct differential {
    trie_fixture<K> &t;
    key_source<K> src;
    prefix_map<K> model;
    uint64_t next_entry = 1;
    uint64_t failed_inserts = 0;

    differential(trie_fixture<K> &trie, uint64_t seed) : t(trie), src(seed) {}

    /* One random insert or delete; returns its result. */
    int64_t step(unsigned insert_percent)
    {
        // An insert is forced while the model is empty. Of the deletes, 80% pick a stored prefix
        // and must return 0; the rest pick a random prefix, which may be absent.
        bool insert = src.next() % 100 < insert_percent || model.empty();
        if (!insert && src.next() % 10 < 8) {
            auto it = model.begin();
            std::advance(it, (long)(src.next() % model.size()));
            auto key = it->first;
            int64_t rc = t.del(key.first, key.second);
            EXPECT_EQ(rc, 0);
            model.erase(key);
            return rc;
        }
        unsigned plen = src.rand_plen();
        K key = src.near_key() & mask_of<K>(plen);
        if (!insert) {
            int64_t rc = t.del(key, plen);
            // erase returns how many elements it removed, so 1 means the prefix was stored and
            // must give 0, and 0 means −4.
            EXPECT_EQ(rc, model.erase({key, plen}) ? 0 : -4);
            return rc;
        }
        uint64_t entry = next_entry++;
        int64_t rc = t.insert(key, plen, entry);
        // An insert that fails with −1 must leave the trie as it was, so the model is not updated.
        if (rc == 0)
            model[{key, plen}] = entry;
        else
            failed_inserts++;
        EXPECT_TRUE(rc == 0 || rc == -1);
        return rc;
    }

    /* Random lookups against the brute force, and the whole structure. */
    ::testing::AssertionResult verify(unsigned lookups)
    {
        prefix_map<K> stored;
        std::string err = t.check(&stored);
        if (!err.empty())
            return ::testing::AssertionFailure() << err;
        // The prefixes found by the walk, with their entries, must equal the model exactly.
        if (stored != model)
            return ::testing::AssertionFailure() << "trie holds " << stored.size() << " prefixes, model "
                                                 << model.size();
        for (unsigned i = 0; i < lookups; i++) {
            // One lookup in four uses a fully random key; the others stay near the clusters.
            K key = i % 4 == 3 ? src.rand_key() : src.near_key();
            uint64_t want = lpm(model, key), got = t.find(key);
            if (want != got)
                return ::testing::AssertionFailure() << "find(" << hex(key) << ") = " << got << ", want " << want;
        }
        return ::testing::AssertionSuccess();
    }

    /* Every stored prefix, at its network and at a random address in it. */
    ::testing::AssertionResult verify_all_prefixes()
    {
        for (auto &[key, entry] : model) {
            // The network with random bits below its prefix length, an address inside the prefix.
            K in = key.first | (src.rand_key() & ~mask_of<K>(key.second));
            for (K k : {key.first, in}) {
                uint64_t want = lpm(model, k), got = t.find(k);
                if (want != got)
                    return ::testing::AssertionFailure() << "find(" << hex(k) << ") = " << got << ", want " << want;
            }
        }
        return ::testing::AssertionSuccess();
    }
};

TYPED_TEST(lpctrie, differential_random_inserts_and_deletes)
{
    using K = TypeParam;
    for (uint64_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        trie_fixture<K> t;
        differential<K> d(t, seed);
        unsigned max_bits = 0;
        for (int phase = 0; phase < 6; phase++) {
            // Phases alternate 75% and 30% inserts, so the trie keeps growing and shrinking; the
            // whole structure is checked after every step.
            unsigned insert_percent = phase % 2 == 0 ? 75 : 30;
            for (int i = 0; i < 700; i++) {
                d.step(insert_percent);
                ASSERT_TRUE(d.verify(16)) << "phase " << phase << " step " << i;
            }
            walk_stats<K> st;
            t.check(nullptr, &st);
            max_bits = std::max(max_bits, st.max_bits);
        }
        ASSERT_TRUE(d.verify_all_prefixes());
        // At some phase boundary a node of at least 4 bits existed.
        EXPECT_GE(max_bits, 4u);
        // The default segment is large enough that no insert runs out of memory.
        EXPECT_EQ(d.failed_inserts, 0u);

        for (auto &[key, entry] : d.model)
            ASSERT_EQ(t.del(key.first, key.second), 0);
        d.model.clear();
        EXPECT_EQ(t.top(), nullptr);
        EXPECT_EQ(t.check(), "");
        EXPECT_EQ(t.free_pages(), t.baseline_pages());
    }
}

// Sums the allocation failure counters across all chunk classes.
uint64_t class_failures(void *paddr)
{
    uint64_t n = slab_class_count(paddr), sum = 0;
    for (uint64_t q = 0; q < n; q++)
        sum += slab_class_stats(paddr)[q].failures;
    return sum;
}

TYPED_TEST(lpctrie, differential_on_a_nearly_full_segment)
{
    using K = TypeParam;
    for (uint64_t seed : {21u, 22u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // A small segment, so the allocator limit is reached quickly.
        trie_fixture<K> t(sizeof(K) == 4 ? 64 * 1024 : 128 * 1024);
        differential<K> d(t, seed);
        uint64_t rebalance_failures = 0;
        for (int i = 0; i < 3000; i++) {
            uint64_t failures = class_failures(t.base());
            /* fill until inserts fail, then hover at the limit */
            int64_t rc = d.step(d.failed_inserts < 20 ? 85 : 50);
            /* an insert that stored its prefix (or any delete) but met a
             * failed allocation met it while rebalancing */
            if (rc != -1 && class_failures(t.base()) != failures)
                rebalance_failures++;
            ASSERT_TRUE(d.verify(8)) << "step " << i;
            if (i % 100 == 0) {
                ASSERT_TRUE(d.verify_all_prefixes()) << "step " << i;
            }
        }
        ASSERT_TRUE(d.verify_all_prefixes());
        EXPECT_GT(d.failed_inserts, 0u);
        // At least one rebalancing step met a failed allocation and the trie still verified after
        // it.
        EXPECT_GT(rebalance_failures, 0u);

        for (auto &[key, entry] : d.model)
            ASSERT_EQ(t.del(key.first, key.second), 0);
        d.model.clear();
        EXPECT_EQ(t.top(), nullptr);
        EXPECT_EQ(t.check(), "");
        // After the final deletes the free page count must return to the baseline, so nothing
        // stayed allocated.
        EXPECT_EQ(t.free_pages(), t.baseline_pages());
    }
}

}  // namespace
