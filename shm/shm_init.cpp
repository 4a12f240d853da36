/*
 * Segment layout (see shm_init.h). The four records are allocated in a
 * fixed order (holder, sentinel, IPv4 head, IPv6 head) so that a fresh
 * default segment always has them at the same offsets.
 */
#include "shm_init.h"

#include "shm_dict_lock.h"
#include "shm_log.h"
#include "shm_lpctrie.h"
#include "shm_rbtree.h"
#include "shm_segment.h"
#include "shm_slab.h"

uint64_t init_memory_min_size(void) { return 5 * page_size; }

/* Allocates holder, sentinel and trie heads; the caller holds the write lock. */
static int64_t lay_out_roots_locked(void *paddr)
{
    shm_header *h = shm_hdr(paddr);
    tree_holder *holder = static_cast<tree_holder *>(slab_calloc_locked(paddr, sizeof(tree_holder)));
    rbtree_node *nil = static_cast<rbtree_node *>(slab_calloc_locked(paddr, RBTREE_SENTINEL_SIZE));
    if (holder == nullptr || nil == nullptr)
        return -1;
    nil->color = RB_BLACK;
    holder->root_off = holder->nil_off = shm_off(paddr, nil);
    h->tree_off = shm_off(paddr, holder);

    lpctrie32_head *t32 = lpctrie32_create(paddr);
    if (t32 == nullptr)
        return -1;
    h->trie32_off = shm_off(paddr, t32);
    lpctrie128_head *t128 = lpctrie128_create(paddr);
    if (t128 == nullptr)
        return -1;
    h->trie128_off = shm_off(paddr, t128);
    return 0;
}

int64_t init_memory(void *paddr, uint64_t seg_size, bool restart)
{
    static const char name[] = "init_memory";
    shm_header *h = shm_hdr(paddr);
    h->lock_word = 0;
    if (restart)
        return 0;

    h->min_chunk_shift = 3;
    h->seg_size = seg_size;
    h->min_chunk_size = 8;
    h->tree_off = h->trie32_off = h->trie128_off = 0;
    slab_init(paddr);

    if (!dict_wlock(paddr, name))
        return -3;
    int64_t rc = lay_out_roots_locked(paddr);
    if (rc != 0)
        log_msg(L_ERROR, "init_memory: segment of %lu bytes is too small for the dictionary",
                (unsigned long)seg_size);
    dict_wunlock(paddr, name);
    return rc;
}
