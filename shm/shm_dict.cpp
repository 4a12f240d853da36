/*
 * Dictionary operations (see shm_dict.h for the model and lock rules).
 *
 * Invariant kept by every path here: a trie prefix only ever names a live
 * address entry. An address entry and its prefix are stored, replaced and
 * removed inside one write-locked section, and any removal of an address
 * entry also removes the prefix that its text denotes, whichever entry
 * the prefix names at that moment.
 */
#include "shm_dict.h"

#include <arpa/inet.h>

#include <cstring>

#include "shm_dict_lock.h"
#include "shm_log.h"
#include "shm_lpctrie.h"

namespace {

/* Keys are quoted with their length: segment keys have no terminator. */
const char *key_text(const char *key) { return key ? key : ""; }

struct trie_key128 {
    uint64_t key_lo, key_hi, mask_lo, mask_hi;
};

trie_key128 v6_key(const shm_cidr *c)
{
    unsigned __int128 k = s6addr_to_uint128(c->v6.addr);
    unsigned __int128 m = s6addr_to_uint128(c->v6.mask);
    return {(uint64_t)k, (uint64_t)(k >> 64), (uint64_t)m, (uint64_t)(m >> 64)};
}

int64_t trie_delete_locked(void *paddr, const shm_cidr *c)
{
    if (c->family == SHM_AF_INET)
        return lpctrie32_delete(paddr, lpctrie32_root(paddr), c->v4.addr, c->v4.mask);
    trie_key128 k = v6_key(c);
    return lpctrie128_delete(paddr, lpctrie128_root(paddr), k.key_lo, k.key_hi, k.mask_lo,
                             k.mask_hi);
}

bool trie_contains(void *paddr, const shm_cidr *c)
{
    if (c->family == SHM_AF_INET)
        return lpctrie32_find(paddr, lpctrie32_root(paddr), c->v4.addr) != LPCTRIE_NONE;
    trie_key128 k = v6_key(c);
    return lpctrie128_find(paddr, lpctrie128_root(paddr), k.key_lo, k.key_hi) != LPCTRIE_NONE;
}

/* Unlinks and frees an entry; the caller holds the write lock. */
void unlink_entry_locked(void *paddr, rbtree_node *entry)
{
    rbtree_delete(paddr, dict_tree(paddr), entry);
    slab_free_locked(paddr, entry);
}

/* Looks a key up under a read lock: 0 found (*out set), -4 absent, -3. */
int64_t lookup(void *paddr, const char *name, const char *key, size_t key_len, rbtree_node **out)
{
    if (!dict_rlock(paddr, name))
        return -3;
    *out = rbtree_get(paddr, dict_tree(paddr), key, key_len);
    dict_runlock(paddr, name);
    return *out ? 0 : -4;
}

/* Stores an address entry and its prefix, or neither; write lock held. */
int64_t store_address_locked(void *paddr, const char *key, size_t key_len, const char *value,
                             size_t value_len, uint64_t expires, const shm_cidr *cidr)
{
    rbtree_node *entry;
    if (insert_key_locked(paddr, key, key_len, value, value_len, expires, true, &entry) != 0)
        return -1;
    if (add_cidr_locked(paddr, cidr, shm_off(paddr, entry)) != 0) {
        log_msg(L_WARN, "Could not allocate memory for %.*s in lpctrie", (int)key_len,
                key_text(key));
        unlink_entry_locked(paddr, entry);
        return -1;
    }
    return 0;
}

}  // namespace

int64_t dict_parse_cidr(const char *key, size_t key_len, shm_cidr *cidr)
{
    if (key == nullptr || str_to_cidr(key, key_len, cidr) == -1)
        return -1;
    if (cidr->family == SHM_AF_INET) {
        cidr->v4.addr = ntohl(cidr->v4.addr);
        cidr->v4.mask = ntohl(cidr->v4.mask);
    }
    return 0;
}

int64_t dict_remove_entry_locked(void *paddr, rbtree_node *entry)
{
    if (entry->is_address)
        return delete_ipaddr_by_node_locked(paddr, entry) == 0 ? 0 : -1;
    unlink_entry_locked(paddr, entry);
    return 0;
}

/* ---- routines for a caller that holds the write lock ---- */

int64_t insert_key_locked(void *paddr, const char *key, size_t key_len, const char *value,
                          size_t value_len, uint64_t expires, bool is_address, rbtree_node **out)
{
    if (key_len > DICT_MAX_KEY_LEN || value_len > UINT32_MAX) {
        log_msg(L_WARN, "Could not store key of %zu bytes with a value of %zu bytes: too long",
                key_len, value_len);
        return -1;
    }
    rbtree_node *n =
        static_cast<rbtree_node *>(slab_calloc_locked(paddr, rbtree_entry_size(key_len, value_len)));
    if (n == nullptr) {
        log_msg(L_WARN, "Could not allocate memory for %.*s in rbtree", (int)key_len,
                key_text(key));
        return -1;
    }
    n->hash = crc32_short(key, key_len);
    n->key_len = (uint16_t)key_len;
    n->value_len = (uint32_t)value_len;
    n->expires = expires;
    n->is_address = is_address ? 1 : 0;
    if (key_len != 0)
        memcpy(rbtree_key(n), key, key_len);
    if (value_len != 0)
        memcpy(rbtree_value(n), value, value_len);
    rbtree_insert(paddr, dict_tree(paddr), n);
    if (out)
        *out = n;
    return 0;
}

int64_t add_cidr_locked(void *paddr, const shm_cidr *cidr, uint64_t entry_off)
{
    if (cidr->family == SHM_AF_INET)
        return lpctrie32_insert(paddr, lpctrie32_root(paddr), cidr->v4.addr, cidr->v4.mask,
                                entry_off) == 0
                   ? 0
                   : -1;
    trie_key128 k = v6_key(cidr);
    return lpctrie128_insert(paddr, lpctrie128_root(paddr), k.key_lo, k.key_hi, k.mask_lo,
                             k.mask_hi, entry_off) == 0
               ? 0
               : -1;
}

int64_t _del_ipaddr_locked(void *paddr, rbtree_node *entry, const shm_cidr *cidr)
{
    if (trie_delete_locked(paddr, cidr) == -4)
        log_msg(L_WARN, "CIDR value for '%.*s' is missing: nothing to clear", (int)entry->key_len,
                rbtree_key(entry));
    unlink_entry_locked(paddr, entry);
    return 0;
}

int64_t delete_ipaddr_by_node_locked(void *paddr, rbtree_node *entry)
{
    if (entry == nullptr) {
        log_msg(L_WARN, "Could not delete node by NULL pointer");
        return -4;
    }
    shm_cidr cidr;
    if (dict_parse_cidr(rbtree_key(entry), entry->key_len, &cidr) != 0) {
        log_msg(L_ERROR, "Could not convert key to CIDR for '%.*s'", (int)entry->key_len,
                rbtree_key(entry));
        return -1;
    }
    return _del_ipaddr_locked(paddr, entry, &cidr);
}

/*
 * Loading runs once per entry of a data file, so the key is not looked up
 * first: the tree links a new entry only when its key is absent, and an
 * entry it did not link still has the zero links it was allocated with (a
 * linked entry's children are the sentinel, never offset 0).
 */
int64_t load_key_locked(void *paddr, const char *key, size_t key_len, const char *value,
                        size_t value_len, uint64_t expires, bool is_address)
{
    shm_cidr cidr;
    if (is_address && dict_parse_cidr(key, key_len, &cidr) != 0)
        return -1;
    rbtree_node *entry;
    if (insert_key_locked(paddr, key, key_len, value, value_len, expires, is_address, &entry) != 0)
        return -1;
    if (entry->left_off == 0) {   /* the key was present: nothing stored */
        slab_free_locked(paddr, entry);
        return -1;
    }
    if (is_address && add_cidr_locked(paddr, &cidr, shm_off(paddr, entry)) != 0) {
        log_msg(L_WARN, "Could not allocate memory for %.*s in lpctrie", (int)key_len,
                key_text(key));
        unlink_entry_locked(paddr, entry);
        return -1;
    }
    return 0;
}

/* ---- operations that take the lock ---- */

int64_t get_key(void *paddr, const char *key, size_t key_len)
{
    rbtree_node *n;
    return lookup(paddr, "get_key", key, key_len, &n);
}

int64_t get_ipaddr(void *paddr, const char *key, size_t key_len)
{
    static const char name[] = "get_ipaddr";
    shm_cidr cidr;
    if (dict_parse_cidr(key, key_len, &cidr) != 0)
        return -1;
    if (!dict_rlock(paddr, name))
        return -3;
    bool found = trie_contains(paddr, &cidr);
    dict_runlock(paddr, name);
    return found ? 0 : -4;
}

/* An add never replaces: 0 when the key is absent, -4 (logged) when it is
 * present, -3 when the read lock was not obtained. */
static int64_t refuse_present_key(void *paddr, const char *name, const char *key, size_t key_len)
{
    rbtree_node *n;
    int64_t rc = lookup(paddr, name, key, key_len, &n);
    if (rc == -3)
        return -3;
    if (rc == 0) {
        log_msg(L_WARN, "Could not add key %.*s because key exists", (int)key_len, key_text(key));
        return -4;
    }
    return 0;
}

int64_t add_key(void *paddr, const char *key, size_t key_len, const char *value, size_t value_len,
                uint64_t expires)
{
    static const char name[] = "add_key";
    int64_t rc = refuse_present_key(paddr, name, key, key_len);
    if (rc != 0)
        return rc;
    if (!dict_wlock(paddr, name))
        return -3;
    rc = insert_key_locked(paddr, key, key_len, value, value_len, expires, false, nullptr);
    dict_wunlock(paddr, name);
    return rc;
}

int64_t add_ipaddr(void *paddr, const char *key, size_t key_len, const char *value,
                   size_t value_len, uint64_t expires)
{
    int64_t rc = refuse_present_key(paddr, "add_ipaddr", key, key_len);
    if (rc != 0)
        return rc;
    shm_cidr cidr;
    if (dict_parse_cidr(key, key_len, &cidr) != 0)
        return -1;
    return _add_ipaddr(paddr, key, key_len, value, value_len, expires, &cidr);
}

int64_t _add_ipaddr(void *paddr, const char *key, size_t key_len, const char *value,
                    size_t value_len, uint64_t expires, const shm_cidr *cidr)
{
    static const char name[] = "_add_ipaddr";
    if (!dict_wlock(paddr, name))
        return -3;
    int64_t rc = store_address_locked(paddr, key, key_len, value, value_len, expires, cidr);
    dict_wunlock(paddr, name);
    return rc;
}

int64_t set_key(void *paddr, const char *key, size_t key_len, const char *value, size_t value_len,
                uint64_t expires)
{
    static const char name[] = "set_key";
    rbtree_node *old;
    int64_t found = lookup(paddr, name, key, key_len, &old);
    if (found == -3)
        return -3;
    if (!dict_wlock(paddr, name))
        return -3;
    int64_t rc;
    if (found == 0 && dict_remove_entry_locked(paddr, old) != 0)
        rc = -1;   /* the old entry stays; a second one must not be linked */
    else
        rc = insert_key_locked(paddr, key, key_len, value, value_len, expires, false, nullptr);
    dict_wunlock(paddr, name);
    if (rc != 0)
        return -1;
    return found == 0 ? 0 : -4;
}

int64_t set_ipaddr(void *paddr, const char *key, size_t key_len, const char *value,
                   size_t value_len, uint64_t expires)
{
    static const char name[] = "set_ipaddr";
    rbtree_node *old;
    int64_t found = lookup(paddr, name, key, key_len, &old);
    if (found == -3)
        return -3;
    shm_cidr cidr;
    if (dict_parse_cidr(key, key_len, &cidr) != 0)
        return -1;
    if (found != 0) {
        int64_t rc = _add_ipaddr(paddr, key, key_len, value, value_len, expires, &cidr);
        return rc == 0 ? -4 : rc;
    }
    if (!dict_wlock(paddr, name))
        return -3;
    int64_t rc = dict_remove_entry_locked(paddr, old);
    if (rc == 0)
        rc = store_address_locked(paddr, key, key_len, value, value_len, expires, &cidr);
    dict_wunlock(paddr, name);
    return rc;
}

int64_t delete_key(void *paddr, const char *key, size_t key_len)
{
    static const char name[] = "delete_key";
    if (key == nullptr) {
        log_msg(L_WARN, "On deletion attempt get NULL key. Skipping...");
        return -4;
    }
    rbtree_node *n;
    int64_t rc = lookup(paddr, name, key, key_len, &n);
    if (rc == -3)
        return -3;
    if (rc == -4) {
        log_msg(L_INFO, "No such node %.*s. Skip deletion", (int)key_len, key);
        return -4;
    }
    if (!dict_wlock(paddr, name))
        return -3;
    rc = dict_remove_entry_locked(paddr, n);
    dict_wunlock(paddr, name);
    return rc;
}

int64_t delete_ipaddr(void *paddr, const char *key, size_t key_len)
{
    static const char name[] = "delete_ipaddr";
    rbtree_node *n;
    int64_t rc = lookup(paddr, name, key, key_len, &n);
    if (rc == -3)
        return -3;
    if (rc == -4) {
        log_msg(L_WARN, "Could not delete non-existent key %.*s", (int)key_len, key_text(key));
        return -4;
    }
    shm_cidr cidr;
    if (dict_parse_cidr(key, key_len, &cidr) != 0)
        return -1;
    if (!dict_wlock(paddr, name))
        return -3;
    /* the prefix that this text denotes goes, even for a string entry */
    rc = _del_ipaddr_locked(paddr, n, &cidr);
    dict_wunlock(paddr, name);
    return rc;
}

int64_t get_stat(void *paddr, slab_stats *st)
{
    static const char name[] = "get_stat";
    if (!dict_rlock(paddr, name))
        return -3;
    slab_stats_read_locked(paddr, st);
    dict_runlock(paddr, name);
    slab_stats_finish(st);
    return 0;
}
