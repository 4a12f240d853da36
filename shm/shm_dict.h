/*
 * Dictionary operations: string and address entries in the key tree and
 * their prefixes in the two tries, kept consistent under the segment lock.
 *
 * Every entry, string or address, is one tree entry under its exact key
 * text; string and address keys share that one namespace. An address entry
 * (is_address 1) also has its parsed prefix in the IPv4 or IPv6 trie, whose
 * alias names the entry by offset. Two texts that denote the same prefix
 * (10.0.0.1/8, 10.0.0.0/8) share one trie prefix naming the entry stored
 * last; removing either entry removes the prefix, so a trie prefix never
 * names a freed entry.
 *
 * Lock discipline: operations without the _locked suffix take the lock
 * themselves, a read lock to look and a separately taken write lock to
 * change, never both and never nested. Only the worker changes the segment,
 * so nothing changes between the two. _locked routines expect the caller to
 * hold the write lock and take no lock.
 *
 * Results: 0 success, -1 error (no address key, no memory), -3 lock not
 * obtained, -4 declined (absent, already present); the set operations
 * answer -4 when they stored a new entry.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "shm_inet.h"
#include "shm_rbtree.h"
#include "shm_segment.h"
#include "shm_slab.h"

/* Longest key an entry can hold: key_len is 16 bits wide. */
constexpr size_t DICT_MAX_KEY_LEN = 0xFFFF;

inline tree_holder *dict_tree(void *paddr)
{
    return static_cast<tree_holder *>(_lfof_(paddr, shm_hdr(paddr)->tree_off));
}

/*
 * Parses an address key for the tries: str_to_cidr() (a result of 0 or -4
 * is accepted and denotes the masked network), then IPv4 address and mask
 * in host byte order. 0, or -1 when the text is no address key.
 */
int64_t dict_parse_cidr(const char *key, size_t key_len, shm_cidr *cidr);

/* Operations that take the lock themselves. */
int64_t get_key(void *paddr, const char *key, size_t key_len);
int64_t get_ipaddr(void *paddr, const char *key, size_t key_len);
int64_t add_key(void *paddr, const char *key, size_t key_len, const char *value, size_t value_len,
                uint64_t expires);
int64_t add_ipaddr(void *paddr, const char *key, size_t key_len, const char *value,
                   size_t value_len, uint64_t expires);
int64_t set_key(void *paddr, const char *key, size_t key_len, const char *value, size_t value_len,
                uint64_t expires);
int64_t set_ipaddr(void *paddr, const char *key, size_t key_len, const char *value,
                   size_t value_len, uint64_t expires);
int64_t delete_key(void *paddr, const char *key, size_t key_len);
int64_t delete_ipaddr(void *paddr, const char *key, size_t key_len);
/* cidr as given by dict_parse_cidr() */
int64_t _add_ipaddr(void *paddr, const char *key, size_t key_len, const char *value,
                    size_t value_len, uint64_t expires, const shm_cidr *cidr);
int64_t get_stat(void *paddr, slab_stats *st);

/* Routines for a caller that holds the write lock. */
int64_t insert_key_locked(void *paddr, const char *key, size_t key_len, const char *value,
                          size_t value_len, uint64_t expires, bool is_address, rbtree_node **out);
int64_t add_cidr_locked(void *paddr, const shm_cidr *cidr, uint64_t entry_off);
int64_t _del_ipaddr_locked(void *paddr, rbtree_node *entry, const shm_cidr *cidr);
int64_t delete_ipaddr_by_node_locked(void *paddr, rbtree_node *entry);
/*
 * Removes any entry: an address entry with its prefix (through
 * delete_ipaddr_by_node_locked), a string entry from the tree only; frees
 * it. 0, or -1 when an address entry's text no longer parses (it stays).
 */
int64_t dict_remove_entry_locked(void *paddr, rbtree_node *entry);
int64_t load_key_locked(void *paddr, const char *key, size_t key_len, const char *value,
                        size_t value_len, uint64_t expires, bool is_address);
