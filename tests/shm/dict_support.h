/*
 * Support for the dictionary, walk and data-file tests and the load_data
 * fuzz target: a laid-out private segment, a snapshot of all entries, and
 * a structural check of the key tree and both tries.
 *
 * dict_check() verifies the red-black rules, the tree order and hashes,
 * parent links, the trie records (parent links, slot counters, alias
 * order and back links) and that every trie prefix names a live address
 * entry whose key text denotes exactly that prefix.
 */
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "shm_dict.h"
#include "shm_fixture.h"
#include "shm_init.h"
#include "shm_lpctrie.h"
#include "shm_walk.h"

/* A private segment laid out by init_memory, as a first worker leaves it. */
class dict_segment {
  public:
    explicit dict_segment(uint64_t size = SHM_DEFAULT_SIZE) : seg_(size)
    {
        // The result of init_memory is kept rather than asserted, so tests can check it through
        // init_result().
        rc_ = init_memory(seg_.base(), size, false);
    }
    void *base() const { return seg_.base(); }
    shm_header *hdr() const { return seg_.hdr(); }
    int64_t init_result() const { return rc_; }

  private:
    private_segment seg_;
    int64_t rc_;
};

struct dict_entry {
    std::string value;
    uint64_t expires;
    bool is_address;
    // All three fields must match, so two snapshots compare equal with map equality only when
    // every entry agrees.
    bool operator==(const dict_entry &o) const
    {
        return value == o.value && expires == o.expires && is_address == o.is_address;
    }
};
using dict_snapshot = std::map<std::string, dict_entry>;

// Keys are not terminated; the length comes from key_len, so embedded NUL bytes are kept.
inline std::string entry_key(const rbtree_node *n) { return std::string(rbtree_key(n), n->key_len); }

/* Every entry of the tree, in tree order. */
inline std::vector<rbtree_node *> dict_entries(void *paddr)
{
    std::vector<rbtree_node *> out;
    tree_holder *h = dict_tree(paddr);
    // The callback collects the nodes in the order rbtree_inorder visits them.
    rbtree_inorder(paddr, h, h->root_off, [&](rbtree_node *n) { out.push_back(n); });
    return out;
}

inline dict_snapshot dict_snapshot_of(void *paddr)
{
    dict_snapshot s;
    for (rbtree_node *n : dict_entries(paddr))
        s[entry_key(n)] = {std::string(rbtree_value(n), n->value_len), n->expires,
                           n->is_address != 0};
    return s;
}

inline rbtree_node *dict_find(void *paddr, const std::string &key)
{
    // Returns whatever rbtree_get finds for the key bytes and length.
    return rbtree_get(paddr, dict_tree(paddr), key.data(), key.size());
}

struct dict_counts {
    size_t entries = 0;
    size_t address_entries = 0;
    size_t prefixes = 0;   /* aliases in both tries */
};

namespace dict_check_detail {

inline void fail(std::string &err, const std::string &what)
{
    // Only the first fault is kept; later checks still run but cannot overwrite it.
    if (err.empty())
        err = what;
}

/* Returns the black height of the subtree, or -1 after recording an error. */
inline int check_subtree(void *paddr, const tree_holder *h, uint64_t off, uint64_t parent,
                         std::string &err, std::set<uint64_t> &seen)
{
    // The nil sentinel counts as black, with height 1.
    if (off == h->nil_off)
        return 1;
    // seen catches an entry reached twice (a cycle or a shared subtree); after the walk it holds
    // every reachable entry, which dict_check then counts.
    if (!seen.insert(off).second) {
        fail(err, "entry linked twice");
        return -1;
    }
    const rbtree_node *n = static_cast<const rbtree_node *>(_lfof_(paddr, off));
    // A parent of 0 marks the root call, whose parent link is not checked.
    if (n->parent_off != parent && parent != 0)
        fail(err, "wrong parent link at '" + entry_key(n) + "'");
    // The stored hash must equal crc32_short of the key, since the comparison uses the hash.
    if (n->hash != crc32_short(rbtree_key(n), n->key_len))
        fail(err, "wrong hash at '" + entry_key(n) + "'");
    for (uint64_t c : {n->left_off, n->right_off}) {
        if (c == h->nil_off)
            continue;
        const rbtree_node *cn = static_cast<const rbtree_node *>(_lfof_(paddr, c));
        if (n->color == RB_RED && cn->color == RB_RED)
            fail(err, "red entry with a red child at '" + entry_key(n) + "'");
        int cmp = rbtree_compare((uint32_t)cn->hash, rbtree_key(cn), cn->key_len, n);
        // The child is compared against its parent: a left child must compare below, a right child
        // above, and equality means a duplicate key.
        if ((c == n->left_off) != (cmp < 0) || cmp == 0)
            fail(err, "tree order broken at '" + entry_key(n) + "'");
    }
    int l = check_subtree(paddr, h, n->left_off, off, err, seen);
    int r = check_subtree(paddr, h, n->right_off, off, err, seen);
    if (l < 0 || r < 0)
        return -1;
    if (l != r) {
        fail(err, "black heights differ at '" + entry_key(n) + "'");
        return -1;
    }
    // Example: a black entry with two nil children has height 1 + 1 = 2, a red one 1.
    return l + (n->color == RB_BLACK ? 1 : 0);
}

template <typename K>
struct trie_walker {
    // 32 bits for the IPv4 trie, 128 for the IPv6 trie.
    static constexpr unsigned KEYLENGTH = sizeof(K) * 8;
    void *paddr;
    uint64_t family;
    const std::set<uint64_t> *live;
    std::string &err;
    size_t aliases = 0;

    const lpctrie_node<K> *node(uint64_t off) const
    {
        return static_cast<const lpctrie_node<K> *>(_lfof_(paddr, off));
    }

    /* The prefix that an address entry's text denotes, as (key, slen). */
    bool entry_prefix(const rbtree_node *e, K *key, unsigned *slen) const
    {
        shm_cidr c;
        if (dict_parse_cidr(rbtree_key(e), e->key_len, &c) != 0 || c.family != family)
            return false;
        K k, m;
        if constexpr (sizeof(K) == 4) {
            k = c.v4.addr;
            m = c.v4.mask;
        } else {
            k = s6addr_to_uint128(c.v6.addr);
            m = s6addr_to_uint128(c.v6.mask);
        }
        unsigned ones = 0;
        // slen counts the zero bits of the mask: a /24 IPv4 mask has 24 ones, so slen is 32 - 24 =
        // 8.
        for (unsigned b = 0; b < KEYLENGTH; b++)
            ones += (unsigned)((m >> b) & 1);
        *key = k;
        *slen = KEYLENGTH - ones;
        return true;
    }

    void check_leaf(uint64_t off)
    {
        const lpctrie_node<K> *l = node(off);
        // The first alias must point back at the leaf's first slot, each later alias at the alias
        // before it.
        uint64_t pprev = off + offsetof(lpctrie_node<K>, children_off);
        int last = -1;
        for (uint64_t a = l->children_off[0]; a != LPCTRIE_NONE;) {
            const lpctrie_alias *al = static_cast<const lpctrie_alias *>(_lfof_(paddr, a));
            aliases++;
            if (al->pprev_off != pprev)
                fail(err, "alias back link broken");
            // Strictly ascending, so two aliases with the same slen also fail.
            if ((int)al->slen <= last)
                fail(err, "aliases not in ascending slen order");
            // The leaf's slen must be at least that of each of its aliases.
            if (al->slen > l->slen)
                fail(err, "leaf slen below an alias slen");
            last = al->slen;
            // The alias must name an entry found in the key tree, which must be an address entry
            // whose own text parses to this leaf's key and slen.
            if (!live->count(al->entry_off)) {
                fail(err, "trie prefix names no live entry");
            } else {
                const rbtree_node *e = static_cast<const rbtree_node *>(_lfof_(paddr, al->entry_off));
                K k;
                unsigned s;
                if (!e->is_address)
                    fail(err, "trie prefix names a string entry '" + entry_key(e) + "'");
                else if (!entry_prefix(e, &k, &s) || k != l->key || s != al->slen)
                    fail(err, "trie prefix does not match the text of '" + entry_key(e) + "'");
            }
            pprev = a;
            a = al->next_off;
        }
        if (last < 0)
            fail(err, "leaf without aliases");
    }

    void walk(uint64_t off, uint64_t parent)
    {
        const lpctrie_node<K> *n = node(off);
        if (n->parent_off != parent)
            fail(err, "trie parent link broken");
        // Zero bits marks a leaf.
        if (n->bits == 0) {
            check_leaf(off);
            return;
        }
        // Checked before the shift below, which would overflow K for bits at or beyond the key
        // width.
        if (n->bits >= KEYLENGTH) {
            fail(err, "node wider than the key");
            return;
        }
        // A node with b bits has 2^b slots; empty counts the LPCTRIE_NONE slots for comparison
        // with empty_children.
        K slots = (K)1 << n->bits, empty = 0;
        for (K i = 0; i < slots; i++) {
            uint64_t c = n->children_off[(size_t)i];
            if (c == LPCTRIE_NONE) {
                empty++;
                continue;
            }
            // A node's slen must be at least that of each child.
            if (node(c)->slen > n->slen)
                fail(err, "node slen below a child's slen");
            walk(c, off);
        }
        if (empty != n->empty_children)
            fail(err, "empty_children does not match the slots");
    }

    void run(uint64_t head_off)
    {
        const lpctrie_node<K> *h = node(head_off);
        // The head sits above the root: pos equals the key width and it has no parent; an empty
        // first slot means an empty trie.
        if (h->pos != KEYLENGTH || h->parent_off != LPCTRIE_NONE)
            fail(err, "trie head damaged");
        if (h->children_off[0] != LPCTRIE_NONE)
            walk(h->children_off[0], head_off);
    }
};

}  // namespace dict_check_detail

/* "" when tree and tries are consistent, else the first fault found. */
inline std::string dict_check(void *paddr, dict_counts *counts = nullptr)
{
    using namespace dict_check_detail;
    std::string err;
    const shm_header *hdr = shm_hdr(paddr);
    const tree_holder *h = dict_tree(paddr);
    std::set<uint64_t> seen;
    // An empty tree has no root colour to check.
    if (h->root_off != h->nil_off) {
        const rbtree_node *root = static_cast<const rbtree_node *>(_lfof_(paddr, h->root_off));
        if (root->color != RB_BLACK)
            fail(err, "red root");
    }
    // The returned black height is not needed; any fault is already in err.
    check_subtree(paddr, h, h->root_off, 0, err, seen);

    std::set<uint64_t> live_addresses;
    dict_counts c;
    // Only entries reachable from the root are counted and offered to the trie checks.
    for (uint64_t off : seen) {
        c.entries++;
        if (static_cast<const rbtree_node *>(_lfof_(paddr, off))->is_address) {
            c.address_entries++;
            live_addresses.insert(off);
        }
    }
    // Each trie is checked against its own family; an alias naming an entry of the other family
    // fails in entry_prefix.
    trie_walker<uint32_t> t32{paddr, SHM_AF_INET, &live_addresses, err};
    t32.run(hdr->trie32_off);
    trie_walker<unsigned __int128> t128{paddr, SHM_AF_INET6, &live_addresses, err};
    t128.run(hdr->trie128_off);
    c.prefixes = t32.aliases + t128.aliases;
    if (counts)
        *counts = c;
    return err;
}

/* Both tries hold nothing. */
inline bool dict_tries_empty(void *paddr)
{
    // An empty first slot under each head means both tries are empty.
    return lpctrie32_root(paddr)->children_off[0] == LPCTRIE_NONE &&
           lpctrie128_root(paddr)->children_off[0] == LPCTRIE_NONE;
}

/* chunks_used of every size class plus the free page count: equal before
 * and after a sequence of operations that stores and removes everything. */
inline std::vector<uint64_t> dict_alloc_usage(void *paddr)
{
    std::vector<uint64_t> v;
    const slab_class_stat *cs = slab_class_stats(paddr);
    // One value per size class, then the free page count last, so the whole vector can be compared
    // with ==.
    for (uint64_t q = 0; q < slab_class_count(paddr); q++)
        v.push_back(cs[q].chunks_used);
    v.push_back(shm_hdr(paddr)->free_page_count);
    return v;
}
