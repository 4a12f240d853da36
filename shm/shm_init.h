/*
 * Segment layout: the first worker of a master lays the segment out
 * (allocator, key tree holder and sentinel, the two trie heads); a
 * restarted worker only clears the lock word a dead predecessor may have
 * left held, and keeps every entry.
 *
 * After a fresh layout: lock_word 0; allocator fields set by slab_init();
 * tree_off names a holder whose root_off and nil_off both name a zeroed,
 * black 64-byte sentinel; trie32_off and trie128_off name empty trie heads.
 */
#pragma once

#include <cstdint>

/*
 * Lays out the segment at paddr of seg_size bytes, or with restart only
 * resets the lock word. 0; -3 when the write lock was not obtained (the
 * segment then has an allocator but no tree and no tries); -1 when the
 * segment is too small for the four records (it is then unusable).
 */
int64_t init_memory(void *paddr, uint64_t seg_size, bool restart);

/* Smallest segment that init_memory can lay out: one page for the header
 * areas and four data pages for holder, sentinel and the two trie heads. */
uint64_t init_memory_min_size(void);
