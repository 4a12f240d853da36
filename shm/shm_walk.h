/*
 * Walks over every entry of the key tree.
 *
 * All walks visit entries in tree order (left subtree, entry, right
 * subtree): they recurse into left children and loop along right children,
 * so the recursion depth is bounded by the tree's height. Walks that remove
 * entries first gather them into a process-local shm_llist under a read
 * lock and remove them afterwards under the write lock, since removal
 * relinks the tree under a running walk.
 *
 * Results: 0, or -3 when a lock was not obtained (nothing is removed after
 * a failed write lock).
 */
#pragma once

#include <cstdint>

#include "shm_llist.h"
#include "shm_rbtree.h"
#include "shm_segment.h"
#include "shm_sha1.h"

constexpr size_t SHM_HASHSUM_LEN = 40;   /* hexadecimal SHA-1, no terminator */

/* Calls visit(entry) for every entry under off, in tree order. */
template <typename Visit>
void rbtree_inorder(void *paddr, const tree_holder *holder, uint64_t off, Visit &&visit)
{
    while (off != holder->nil_off) {
        rbtree_node *n = static_cast<rbtree_node *>(_lfof_(paddr, off));
        rbtree_inorder(paddr, holder, n->left_off, visit);
        visit(n);
        off = n->right_off;
    }
}

/* Content hash: SHA-1 of all keys in tree order, as 40 hex characters in out. */
int64_t rbtree_get_hashsum(void *paddr, char out[SHM_HASHSUM_LEN]);
/* Appends every expired entry to list, which must be empty. */
int64_t rbtree_collect(void *paddr, shm_llist *list);
/* Removes the listed entries, one write lock each, and clears the list. */
int64_t rbtree_clean(void *paddr, shm_llist *list);
/* Removes every entry under one write lock. */
int64_t rbtree_purge(void *paddr);

/* The walks themselves; the caller holds a lock. now: Unix seconds. */
void inorder_hashsum_walk(void *paddr, shm_sha1_ctx *ctx);
void inorder_clean_walk(void *paddr, shm_llist *list, uint64_t now);
void inorder_purge_walk(void *paddr, shm_llist *list);
