/*
 * Process-local growable list of addresses.
 *
 * Blocks of 1024 items are chained newest first (head) through `older`;
 * fetching walks from the newest pushed item backwards, so items come out
 * in reverse push order. Used by the tree walks to gather entries before
 * they are consumed outside the walk.
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SHM_LLIST_ITEMS = 1024;

struct shm_llist_block {
    shm_llist_block *older;
    shm_llist_block *newer;
    uint64_t count;
    void *items[SHM_LLIST_ITEMS];
};
static_assert(sizeof(shm_llist_block) == 8216);

struct shm_llist {
    shm_llist_block *head;
    shm_llist_block *cursor;
};

void shm_llist_push(shm_llist *list, void *item);
void *shm_llist_fetch(shm_llist *list);
void shm_llist_clear(shm_llist *list);
