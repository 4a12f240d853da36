/*
 * Level- and path-compressed prefix tries in the shared segment.
 *
 * Two tries find the dictionary entry of the most specific stored network
 * that contains an address: one over 32-bit keys (IPv4, the address in host
 * byte order) and one over 128-bit keys (IPv6, s6addr_to_uint128()). Both
 * are built from one generic implementation over the key width.
 *
 * Records (every link is a segment offset, all ones for "none"):
 *  - an internal node is the header below followed by 2^bits child slots;
 *    its slots select on key bits pos .. pos+bits-1, and it skips every bit
 *    between its own top and its parent's pos (path compression);
 *  - a leaf is the header (pos = bits = 0) followed by alias_head, the
 *    first of its aliases, one per stored prefix with the leaf's network
 *    address, ordered by ascending slen (longest prefix first);
 *  - the head is the header (pos = slen = KEYLENGTH) followed by the top
 *    slot, which holds the topmost node or leaf.
 * Invariants: every node's slen bounds the suffix lengths below it and is
 * never below its pos; empty_children/full_children match the slots; every
 * node but the head names in parent_off the node whose slot holds it.
 * Nodes are inflated, halved and collapsed after each change of a leaf so
 * the trie stays shallow where the key space is dense.
 *
 * The trie takes no lock: callers hold the segment's write lock around
 * create/insert/delete and at least a read lock around find. The layout is
 * read by processes outside this tree, so sizes and offsets are fixed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "shm_segment.h"

/* The empty link, and find()'s "no prefix contains the key". */
constexpr uint64_t LPCTRIE_NONE = ~0ULL;

/*
 * Node header shared by internal nodes, leaves and the head, followed by
 * the child slots (internal node), alias_head (leaf) or the top slot
 * (head), all at children_off[0...]. Little-endian; a 128-bit key is its
 * low 64 bits followed by its high 64 bits.
 */
template <typename K>
struct lpctrie_node {
    K key;             /* bits above pos+bits-1 of every key below; leaf: network */
    K empty_children;  /* empty slots (internal nodes only) */
    K full_children;   /* children that are internal nodes skipping no bits */
    uint8_t pos;       /* lowest key bit that selects a child; KEYLENGTH in the head */
    uint8_t bits;      /* 2^bits child slots; 0 in leaves and the head */
    uint8_t slen;      /* upper bound of the suffix lengths below, >= pos */
    uint8_t reserved[sizeof(K) == 4 ? 1 : 5];
    uint64_t parent_off;     /* all ones in the head */
    uint64_t children_off[]; /* slots | alias_head | top slot */
};

using lpctrie32_node = lpctrie_node<uint32_t>;
using lpctrie128_node = lpctrie_node<unsigned __int128>;
/* The head is a node record with a single slot; named for the interface. */
using lpctrie32_head = lpctrie32_node;
using lpctrie128_head = lpctrie128_node;

static_assert(sizeof(lpctrie32_node) == 24);
static_assert(offsetof(lpctrie32_node, key) == 0);
static_assert(offsetof(lpctrie32_node, empty_children) == 4);
static_assert(offsetof(lpctrie32_node, full_children) == 8);
static_assert(offsetof(lpctrie32_node, pos) == 12);
static_assert(offsetof(lpctrie32_node, bits) == 13);
static_assert(offsetof(lpctrie32_node, slen) == 14);
static_assert(offsetof(lpctrie32_node, parent_off) == 16);
static_assert(offsetof(lpctrie32_node, children_off) == 24);

static_assert(sizeof(lpctrie128_node) == 64);
static_assert(offsetof(lpctrie128_node, key) == 0);
static_assert(offsetof(lpctrie128_node, empty_children) == 16);
static_assert(offsetof(lpctrie128_node, full_children) == 32);
static_assert(offsetof(lpctrie128_node, pos) == 48);
static_assert(offsetof(lpctrie128_node, bits) == 49);
static_assert(offsetof(lpctrie128_node, slen) == 50);
static_assert(offsetof(lpctrie128_node, parent_off) == 56);
static_assert(offsetof(lpctrie128_node, children_off) == 64);

/* A leaf and the head: the header plus one slot, padded to the record's
 * alignment (so 80 bytes, not 72, with 128-bit keys). */
template <typename K>
constexpr uint64_t lpctrie_leaf_size =
    (sizeof(lpctrie_node<K>) + sizeof(uint64_t) + alignof(lpctrie_node<K>) - 1) &
    ~(uint64_t)(alignof(lpctrie_node<K>) - 1);
static_assert(lpctrie_leaf_size<uint32_t> == 32);
static_assert(lpctrie_leaf_size<unsigned __int128> == 80);

/* Bytes of an internal node with 2^bits slots. */
template <typename K>
constexpr uint64_t lpctrie_tnode_size(unsigned bits)
{
    return sizeof(lpctrie_node<K>) + (sizeof(uint64_t) << bits);
}

/* One stored prefix, hanging from the leaf of its network address. */
struct lpctrie_alias {
    uint64_t next_off;   /* next alias of the leaf, all ones for the last */
    uint64_t pprev_off;  /* the word holding this alias's offset */
    uint8_t slen;        /* KEYLENGTH - prefix length */
    uint8_t reserved[7];
    uint64_t entry_off;  /* the dictionary entry of this prefix */
};
static_assert(sizeof(lpctrie_alias) == 32);
static_assert(offsetof(lpctrie_alias, next_off) == 0);
static_assert(offsetof(lpctrie_alias, pprev_off) == 8);
static_assert(offsetof(lpctrie_alias, slen) == 16);
static_assert(offsetof(lpctrie_alias, entry_off) == 24);

/* The tries named by the root header. */
inline lpctrie32_head *lpctrie32_root(void *paddr)
{
    return static_cast<lpctrie32_head *>(_lfof_(paddr, shm_hdr(paddr)->trie32_off));
}
inline lpctrie128_head *lpctrie128_root(void *paddr)
{
    return static_cast<lpctrie128_head *>(_lfof_(paddr, shm_hdr(paddr)->trie128_off));
}

/*
 * A new empty trie (head with an empty top slot), or nullptr when the
 * segment is full. Caller holds the write lock.
 */
lpctrie32_head *lpctrie32_create(void *paddr);
lpctrie128_head *lpctrie128_create(void *paddr);

/*
 * Stores the prefix (key, number of one bits of mask) for entry_off; key
 * must be masked. Storing a stored prefix again only replaces its
 * entry_off. Returns 0, or -1 when the segment is full (the trie is then
 * unchanged). Caller holds the write lock.
 */
int64_t lpctrie32_insert(void *paddr, lpctrie32_head *head, uint32_t key, uint32_t mask,
                         uint64_t entry_off);
int64_t lpctrie128_insert(void *paddr, lpctrie128_head *head, uint64_t key_lo, uint64_t key_hi,
                          uint64_t mask_lo, uint64_t mask_hi, uint64_t entry_off);

/*
 * Longest-prefix match: the entry_off of the longest stored prefix that
 * contains key, or LPCTRIE_NONE. Writes nothing; caller holds a read lock.
 */
uint64_t lpctrie32_find(const void *paddr, const lpctrie32_head *head, uint32_t key);
uint64_t lpctrie128_find(const void *paddr, const lpctrie128_head *head, uint64_t key_lo,
                         uint64_t key_hi);

/*
 * Removes exactly the prefix (key, number of one bits of mask). Returns 0,
 * or -4 when it is not stored (nothing changes). Caller holds the write
 * lock.
 */
int64_t lpctrie32_delete(void *paddr, lpctrie32_head *head, uint32_t key, uint32_t mask);
int64_t lpctrie128_delete(void *paddr, lpctrie128_head *head, uint64_t key_lo, uint64_t key_hi,
                          uint64_t mask_lo, uint64_t mask_hi);
