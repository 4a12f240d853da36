/*
 * Pointer list: blocks of SHM_LLIST_ITEMS addresses chained newest first.
 * Fetching consumes items newest first, moving the cursor to older blocks.
 */
#include "shm_llist.h"

#include <cstdlib>

#include "shm_log.h"

// When there is no head block or the head is full, a new block is put in front. If calloc fails,
// the item is dropped after an ERROR line.
void shm_llist_push(shm_llist *list, void *item)
{
    shm_llist_block *head = list->head;
    if (head == nullptr || head->count >= SHM_LLIST_ITEMS) {
        auto *block = static_cast<shm_llist_block *>(calloc(1, sizeof(shm_llist_block)));
        if (block == nullptr) {
            log_msg(L_ERROR, "Could not allocate memory for linked list node\n");
            return;
        }
        if (head != nullptr) {
            block->older = head;
            head->newer = block;
        }
        list->head = head = block;
    }
    head->items[head->count++] = item;
}

// Fetching lowers the block's count, so a fetched item leaves the list. Blocks whose counts reach
// zero are skipped toward older ones, and the result is nullptr once none remain.
void *shm_llist_fetch(shm_llist *list)
{
    if (list->head == nullptr)
        return nullptr;
    if (list->cursor == nullptr)
        list->cursor = list->head;
    while (list->cursor->count == 0) {
        if (list->cursor->older == nullptr)
            return nullptr;
        list->cursor = list->cursor->older;
    }
    return list->cursor->items[--list->cursor->count];
}

// Both pointers are reset so that the list can be used again.
void shm_llist_clear(shm_llist *list)
{
    shm_llist_block *b = list->head;
    while (b != nullptr) {
        shm_llist_block *older = b->older;
        free(b);
        b = older;
    }
    list->head = nullptr;
    list->cursor = nullptr;
}
