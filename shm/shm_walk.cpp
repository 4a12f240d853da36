/*
 * Content hash, expiry purge and clearing over the key tree.
 *
 * Removal happens in two phases: a walk under the read lock lists the
 * entries, then they are fetched newest first (reverse tree order) and
 * removed. The expiry clean takes the write lock once per entry so readers
 * in other processes wait at most for one removal; the purge takes it once
 * for all. Address entries leave their trie together with the tree through
 * delete_ipaddr_by_node_locked, so no trie prefix names a freed entry.
 */
#include "shm_walk.h"

#include <ctime>

#include "shm_dict.h"
#include "shm_dict_lock.h"
#include "shm_log.h"
#include "shm_sha1.h"
#include "shm_util.h"

void inorder_hashsum_walk(void *paddr, shm_sha1_ctx *ctx)
{
    tree_holder *holder = dict_tree(paddr);
    rbtree_inorder(paddr, holder, holder->root_off,
                   [ctx](rbtree_node *n) { shm_sha1_update(ctx, rbtree_key(n), n->key_len); });
}

/* Expired: expires is set and lies before now; equal to now is not yet. */
void inorder_clean_walk(void *paddr, shm_llist *list, uint64_t now)
{
    tree_holder *holder = dict_tree(paddr);
    rbtree_inorder(paddr, holder, holder->root_off, [list, now](rbtree_node *n) {
        if (n->expires != 0 && n->expires < now)
            shm_llist_push(list, n);
    });
}

void inorder_purge_walk(void *paddr, shm_llist *list)
{
    tree_holder *holder = dict_tree(paddr);
    rbtree_inorder(paddr, holder, holder->root_off,
                   [list](rbtree_node *n) { shm_llist_push(list, n); });
}

int64_t rbtree_get_hashsum(void *paddr, char out[SHM_HASHSUM_LEN])
{
    static const char name[] = "rbtree_get_hashsum";
    shm_sha1_ctx ctx;
    shm_sha1_init(&ctx);
    if (!dict_rlock(paddr, name))
        return -3;
    inorder_hashsum_walk(paddr, &ctx);
    dict_runlock(paddr, name);

    uint8_t digest[SHM_SHA1_DIGEST_LEN];
    shm_sha1_final(&ctx, digest);
    shm_hex_dump(out, digest, sizeof(digest));
    return 0;
}

int64_t rbtree_collect(void *paddr, shm_llist *list)
{
    static const char name[] = "rbtree_collect";
    uint64_t now = (uint64_t)time(nullptr);
    if (!dict_rlock(paddr, name))
        return -3;
    inorder_clean_walk(paddr, list, now);
    dict_runlock(paddr, name);
    return 0;
}

int64_t rbtree_clean(void *paddr, shm_llist *list)
{
    static const char name[] = "rbtree_clean";
    for (void *item; (item = shm_llist_fetch(list)) != nullptr;) {
        rbtree_node *n = static_cast<rbtree_node *>(item);
        if (!dict_wlock(paddr, name))
            return -3;
        log_msg(L_INFO, "Purging node '%.*s'", (int)n->key_len, rbtree_key(n));
        if (dict_remove_entry_locked(paddr, n) == -1)
            log_msg(L_ERROR, "Could not purge '%.*s'", (int)n->key_len, rbtree_key(n));
        dict_wunlock(paddr, name);
    }
    shm_llist_clear(list);
    return 0;
}

int64_t rbtree_purge(void *paddr)
{
    static const char name[] = "rbtree_purge";
    shm_llist list = {nullptr, nullptr};
    if (!dict_rlock(paddr, name))
        return -3;
    inorder_purge_walk(paddr, &list);
    dict_runlock(paddr, name);

    if (!dict_wlock(paddr, name)) {
        shm_llist_clear(&list);
        return -3;
    }
    for (void *item; (item = shm_llist_fetch(&list)) != nullptr;) {
        rbtree_node *n = static_cast<rbtree_node *>(item);
        log_msg(L_INFO, "Forcibly purging node '%.*s'", (int)n->key_len, rbtree_key(n));
        if (dict_remove_entry_locked(paddr, n) == -1)
            log_msg(L_ERROR, "Could not forcibly purge '%.*s'", (int)n->key_len, rbtree_key(n));
    }
    dict_wunlock(paddr, name);
    shm_llist_clear(&list);
    return 0;
}
