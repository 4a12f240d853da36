/*
 * Key tree: the CRC-32 key hash, the entry order, and red-black structure
 * after random insert/delete sequences checked against a std::set oracle.
 * Entries must never move: every remaining entry keeps its offset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "shm_fixture.h"
#include "shm_rbtree.h"

namespace {

// Builds an empty tree inside a private segment: a holder and a sentinel node are both slab
// blocks, and the sentinel's offset stands for every absent link, so the tree is empty exactly
// when root_off equals nil_off.
class tree_fixture {
  public:
    tree_fixture()
    {
        // Both blocks come zero-filled; the holder's root and nil offsets must both name the
        // sentinel before the first insert or lookup.
        holder_ = static_cast<tree_holder *>(slab_calloc_locked(seg_.base(), sizeof(tree_holder)));
        nil_ = static_cast<rbtree_node *>(slab_calloc_locked(seg_.base(), RBTREE_SENTINEL_SIZE));
        holder_->root_off = holder_->nil_off = shm_off(seg_.base(), nil_);
    }
    void *base() { return seg_.base(); }
    tree_holder *holder() { return holder_; }
    uint64_t nil_off() const { return holder_->nil_off; }

    // Allocates one entry sized for key and value and fills in the hash, the lengths and the
    // bytes, leaving links and colour zero; the entry joins the tree only through rbtree_insert.
    // The hash has to be crc32_short of the key, the same function tree_order uses, or the tree
    // and the oracle would sort differently.
    rbtree_node *make(const std::string &key, const std::string &value = "v")
    {
        auto *n = static_cast<rbtree_node *>(
            slab_calloc_locked(base(), rbtree_entry_size(key.size(), value.size())));
        n->hash = crc32_short(key.data(), key.size());
        n->key_len = (uint16_t)key.size();
        n->value_len = (uint32_t)value.size();
        memcpy(rbtree_key(n), key.data(), key.size());
        memcpy(rbtree_value(n), value.data(), value.size());
        return n;
    }
    rbtree_node *get(const std::string &key) { return rbtree_get(base(), holder_, key.data(), key.size()); }
    // Links are offsets from base(), so the tests follow them only through node().
    rbtree_node *node(uint64_t off) { return static_cast<rbtree_node *>(_lfof_(base(), off)); }

    /* In-order keys; checks colours, black height and parent links on the way. */
    std::vector<std::string> walk(std::string *fault)
    {
        // fault is only ever overwritten, so it ends up holding the last fault found, and it stays
        // as the caller set it (empty in every caller) when the tree is sound.
        std::vector<std::string> keys;
        // A tree whose root is the sentinel is empty and passes without a colour check.
        if (holder_->root_off != nil_off() && node(holder_->root_off)->color != RB_BLACK)
            *fault = "red root";
        walk_from(holder_->root_off, &keys, fault);
        return keys;
    }

  private:
    // Returns the black height of the subtree, counting the sentinel as 1: a lone black root gets
    // 1 from each sentinel child and returns 2. Keys are appended between the two recursive calls,
    // so they come out in tree order.
    int walk_from(uint64_t off, std::vector<std::string> *keys, std::string *fault)
    {
        if (off == nil_off())
            return 1;
        rbtree_node *n = node(off);
        // Only real children are checked; the sentinel is shared by every leaf, so its parent link
        // means nothing.
        for (uint64_t child : {n->left_off, n->right_off}) {
            if (child == nil_off())
                continue;
            if (node(child)->parent_off != off)
                *fault = "broken parent link";
            if (n->color == RB_RED && node(child)->color == RB_RED)
                *fault = "red entry with a red child";
        }
        int lh = walk_from(n->left_off, keys, fault);
        keys->emplace_back(rbtree_key(n), n->key_len);
        int rh = walk_from(n->right_off, keys, fault);
        if (lh != rh)
            *fault = "unequal black heights";
        // A red entry adds nothing, so paths may differ in red entries but never in black ones.
        return lh + (n->color == RB_BLACK);
    }

    private_segment seg_;
    tree_holder *holder_;
    rbtree_node *nil_;
};

/* Order of the tree: hash, then bytes, then length. */
struct tree_order {
    // Mirrors the tree's order so that a std::set can serve as the oracle: b sorts before a
    // because its hash is smaller, and the colliding buckeroo and plumless fall back to byte
    // order.
    bool operator()(const std::string &a, const std::string &b) const
    {
        uint32_t ha = crc32_short(a.data(), a.size()), hb = crc32_short(b.data(), b.size());
        if (ha != hb)
            return ha < hb;
        return a < b;   /* std::string compares bytes as unsigned chars, then length */
    }
};

// buckeroo and plumless share one hash, the collision that the ordering test relies on. The
// two-byte key holding a NUL is built with an explicit length, since a C string would stop at the
// NUL.
TEST(RbtreeTest, Crc32KeyHash)
{
    struct {
        std::string key;
        uint32_t hash;
    } cases[] = {
        {"123456789", 0xCBF43926}, {"abc", 0x352441C2}, {"", 0},
        {"a", 0xE8B7BE43},         {"b", 0x71BEEFF9},   {"buckeroo", 0x4DDB0C25},
        {"plumless", 0x4DDB0C25},  {std::string("\0\xff", 2), 0x6CDBFD72},   /* zlib.crc32 */
    };
    for (auto &c : cases)
        EXPECT_EQ(crc32_short(c.key.data(), c.key.size()), c.hash) << c.key;
}

// Lookups on an empty tree return null for any key, the empty key included; the first entry
// becomes a black root whose three links all hold the sentinel's offset.
TEST(RbtreeTest, EmptyTreeAndFirstInsertion)
{
    tree_fixture t;
    EXPECT_EQ(t.get("a"), nullptr);
    EXPECT_EQ(t.get(""), nullptr);
    rbtree_node *a = t.make("a");
    rbtree_insert(t.base(), t.holder(), a);
    EXPECT_EQ(t.holder()->root_off, shm_off(t.base(), a));
    EXPECT_EQ(a->color, RB_BLACK);
    EXPECT_EQ(a->left_off, t.nil_off());
    EXPECT_EQ(a->right_off, t.nil_off());
    EXPECT_EQ(a->parent_off, t.nil_off());
    EXPECT_EQ(t.get("a"), a);
    EXPECT_EQ(t.get("b"), nullptr);
}

TEST(RbtreeTest, OrderByHashThenBytesAndCollidingKeys)
{
    tree_fixture t;
    for (const char *k : {"a", "plumless", "b", "buckeroo"})
        rbtree_insert(t.base(), t.holder(), t.make(k));
    std::string fault;
    std::vector<std::string> keys = t.walk(&fault);
    EXPECT_EQ(fault, "");
    /* b 0x71BEEFF9 < a 0xE8B7BE43; the colliding pair 0x4DDB0C25 comes first, buckeroo before plumless */
    EXPECT_EQ(keys, (std::vector<std::string>{"buckeroo", "plumless", "b", "a"}));
    EXPECT_NE(t.get("buckeroo"), nullptr);
    EXPECT_NE(t.get("plumless"), nullptr);
    EXPECT_NE(t.get("buckeroo"), t.get("plumless"));
}

TEST(RbtreeTest, InsertingAPresentKeyChangesNothing)
{
    tree_fixture t;
    for (int i = 0; i < 50; i++)
        rbtree_insert(t.base(), t.holder(), t.make("k" + std::to_string(i)));
    rbtree_node *dup = t.make("k17", "other");
    // The rejected entry lives in the segment too, so comparing the whole segment shows that
    // neither the tree nor the new entry was written.
    std::vector<char> before((char *)t.base(), (char *)t.base() + SHM_DEFAULT_SIZE);
    rbtree_insert(t.base(), t.holder(), dup);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), (char *)t.base()));
    EXPECT_NE(t.get("k17"), dup);
}

TEST(RbtreeTest, DeletedEntrysSuccessorKeepsItsOwnOffset)
{
    tree_fixture t;
    std::map<std::string, rbtree_node *> at;
    for (int i = 0; i < 64; i++) {
        std::string k = "key" + std::to_string(i);
        at[k] = t.make(k, "value" + std::to_string(i));
        rbtree_insert(t.base(), t.holder(), at[k]);
    }
    /* the root of a 64-entry tree has two children */
    rbtree_node *e = t.node(t.holder()->root_off);
    ASSERT_NE(e->left_off, t.nil_off());
    ASSERT_NE(e->right_off, t.nil_off());
    // The root's in-order successor is the leftmost entry of its right subtree.
    uint64_t s_off = e->right_off;
    while (t.node(s_off)->left_off != t.nil_off())
        s_off = t.node(s_off)->left_off;
    std::string e_key(rbtree_key(e), e->key_len);
    std::string s_key(rbtree_key(t.node(s_off)), t.node(s_off)->key_len);

    rbtree_delete(t.base(), t.holder(), e);
    // The successor entry itself is relinked into the root's place rather than having its key and
    // value copied into e, so every other pointer kept in at stays valid.
    EXPECT_EQ(t.holder()->root_off, s_off) << "the successor takes the root's place";
    EXPECT_EQ(e->hash, 0u);
    EXPECT_EQ(e->left_off | e->right_off | e->parent_off, 0u);
    EXPECT_EQ(std::string(rbtree_key(e), e->key_len), e_key) << "key stays readable until freed";
    at.erase(e_key);
    for (auto &[k, n] : at) {
        EXPECT_EQ(t.get(k), n) << k;
        // Keys are "key" plus a number and values are "value" plus the same number, so key12 must
        // still carry value12.
        EXPECT_EQ(std::string(rbtree_value(n), n->value_len), "value" + k.substr(3)) << k;
    }
    EXPECT_EQ(t.get(s_key), t.node(s_off));
    std::string fault;
    t.walk(&fault);
    EXPECT_EQ(fault, "");
}

TEST(RbtreeTest, RandomSequencesMatchASetOracle)
{
    for (uint64_t seed : {1u, 2u, 3u, 42u}) {
        tree_fixture t;
        std::mt19937_64 rng(seed);
        std::set<std::string, tree_order> oracle;
        std::map<std::string, rbtree_node *> at;
        // Base keys run from 0 to 1499, which across 6000 steps makes repeats common.
        for (int step = 0; step < 6000; step++) {
            /* few distinct keys, so inserts hit present keys and deletes find entries */
            std::string key = std::to_string(rng() % 1500);
            // About one key in seven gets an extra byte of any value from 0 to 255, NUL and high
            // bytes included, which exercises the byte comparison.
            if (rng() % 7 == 0)
                key += std::string(1, (char)(rng() % 256));
            if (rng() % 100 < 60) {
                rbtree_node *n = t.make(key);
                rbtree_insert(t.base(), t.holder(), n);
                // The tree ignores a key that is already present, so the new entry is freed when
                // the oracle reports a duplicate; at therefore always maps a key to the entry
                // actually in the tree.
                if (oracle.insert(key).second)
                    at[key] = n;
                else
                    slab_free_locked(t.base(), n);
            } else if (rbtree_node *n = t.get(key)) {
                ASSERT_EQ(oracle.erase(key), 1u);
                rbtree_delete(t.base(), t.holder(), n);
                slab_free_locked(t.base(), n);
                at.erase(key);
            } else {
                ASSERT_EQ(oracle.count(key), 0u);
            }
            if (step % 500 == 0 || step == 5999) {
                std::string fault;
                std::vector<std::string> keys = t.walk(&fault);
                ASSERT_EQ(fault, "") << "seed " << seed << " step " << step;
                ASSERT_EQ(keys, std::vector<std::string>(oracle.begin(), oracle.end()));
                // Each entry must still be found at the address it was allocated at, so
                // rebalancing never moves entries.
                for (auto &[k, n] : at)
                    ASSERT_EQ(t.get(k), n) << "entry moved: " << k;
            }
        }
        /* delete everything: the tree ends empty */
        for (auto &[k, n] : at) {
            // Deleting in at's string order, which differs from tree order, removes entries from
            // all over the tree.
            rbtree_delete(t.base(), t.holder(), n);
            slab_free_locked(t.base(), n);
        }
        EXPECT_EQ(t.holder()->root_off, t.nil_off());
    }
}

}  // namespace
