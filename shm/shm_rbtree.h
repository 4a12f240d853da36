/*
 * Red-black tree of dictionary entries inside the segment.
 *
 * Every entry (string or address key) is one rbtree_node allocated in one
 * piece: a 57-byte head followed by the key bytes and the value bytes, no
 * terminators. The tree is ordered by the CRC-32 of the key, then by the key
 * bytes, then by length, so most comparisons are integer compares.
 *
 * Invariants (checked by the tests):
 *  - the root is black, no red entry has a red child, and every path from
 *    the root down to the sentinel passes the same number of black entries;
 *  - an entry never moves while it is linked: the tries hold entry offsets,
 *    so deletion relinks the successor instead of copying its contents;
 *  - every missing child link holds nil_off, the sentinel's offset.
 * Nothing here locks or logs: callers hold the segment lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct tree_holder {
    uint64_t root_off;  /* root entry, or nil_off when empty */
    uint64_t nil_off;   /* the sentinel */
};
static_assert(sizeof(tree_holder) == 16);
static_assert(offsetof(tree_holder, root_off) == 0);
static_assert(offsetof(tree_holder, nil_off) == 8);

struct rbtree_node {
    uint64_t hash;         /* crc32_short(key) in the low 32 bits */
    uint64_t left_off;
    uint64_t right_off;
    uint64_t parent_off;
    uint16_t key_len;
    uint8_t reserved1[2];
    uint32_t value_len;
    uint8_t color;         /* RB_RED or RB_BLACK */
    uint8_t reserved2[7];
    uint64_t expires;      /* Unix seconds; 0 never */
    uint8_t is_address;    /* 1 when a trie indexes this entry */
    /* key bytes, then value bytes, follow at offset 57 */
};
constexpr size_t RBTREE_HEAD_SIZE = 57;
constexpr size_t RBTREE_SENTINEL_SIZE = 64;
constexpr uint8_t RB_BLACK = 0;
constexpr uint8_t RB_RED = 1;

static_assert(offsetof(rbtree_node, hash) == 0);
static_assert(offsetof(rbtree_node, left_off) == 8);
static_assert(offsetof(rbtree_node, right_off) == 16);
static_assert(offsetof(rbtree_node, parent_off) == 24);
static_assert(offsetof(rbtree_node, key_len) == 32);
static_assert(offsetof(rbtree_node, reserved1) == 34);
static_assert(offsetof(rbtree_node, value_len) == 36);
static_assert(offsetof(rbtree_node, color) == 40);
static_assert(offsetof(rbtree_node, reserved2) == 41);
static_assert(offsetof(rbtree_node, expires) == 48);
static_assert(offsetof(rbtree_node, is_address) == 56);
static_assert(sizeof(rbtree_node) == RBTREE_SENTINEL_SIZE);  /* 57 rounded up to 8 */

inline char *rbtree_key(rbtree_node *n) { return reinterpret_cast<char *>(n) + RBTREE_HEAD_SIZE; }
inline const char *rbtree_key(const rbtree_node *n)
{
    return reinterpret_cast<const char *>(n) + RBTREE_HEAD_SIZE;
}
inline char *rbtree_value(rbtree_node *n) { return rbtree_key(n) + n->key_len; }
inline const char *rbtree_value(const rbtree_node *n) { return rbtree_key(n) + n->key_len; }
inline uint64_t rbtree_entry_size(uint64_t key_len, uint64_t value_len)
{
    return RBTREE_HEAD_SIZE + key_len + value_len;
}

uint32_t crc32_short(const void *bytes, size_t len);

rbtree_node *rbtree_get(void *paddr, tree_holder *holder, const void *key, size_t key_len);
void rbtree_insert(void *paddr, tree_holder *holder, rbtree_node *entry);
void rbtree_delete(void *paddr, tree_holder *holder, rbtree_node *entry);
void rbtree_left_rotate(void *paddr, uint64_t *root, rbtree_node *nil, rbtree_node *x);
void rbtree_right_rotate(void *paddr, uint64_t *root, rbtree_node *nil, rbtree_node *x);

/* Entry order: <0, 0, >0 as a comes before, equals or follows the key. */
int rbtree_compare(uint32_t hash, const void *key, size_t key_len, const rbtree_node *n);
