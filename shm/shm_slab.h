/*
 * Slab allocator over the shared segment.
 *
 * The pool behind the header is cut into pages of page_size bytes, each
 * described by a 24-byte slab_page at descs_off + 24 * i. Requests up to
 * half a page are served from power-of-two chunks (8 .. page_size/2) carved
 * from pages dedicated to one size class; larger requests get runs of whole
 * pages. Every bit of bookkeeping lives in the segment as offsets, so a
 * restarted worker continues with the same state.
 *
 * Invariants:
 *  - free runs are on one circular list through header.free_runs, each run's
 *    first descriptor holds its length, its last one (when longer than one
 *    page) a tail mark pointing back at the first;
 *  - a chunk page is on its class list exactly while it has a free chunk;
 *  - the low 2 bits of a descriptor's prev hold the page kind.
 * Only the writer (holding the segment's write lock) allocates and frees.
 */
#pragma once

#include <cstdint>

#include "shm_segment.h"

/* Page kinds kept in the low 2 bits of slab_page.prev. */
enum slab_page_kind : uint64_t {
    PAGE_RUN = 0,
    PAGE_COARSE = 1,
    PAGE_MID = 2,
    PAGE_FINE = 3,
};
constexpr uint64_t SLAB_KIND_MASK = 3;
constexpr uint64_t RUN_FIRST = 1ULL << 63;
constexpr uint64_t RUN_INNER = ~0ULL;

struct slab_class_stat {
    uint64_t chunks_total;  /* chunks in class pages, minus bitmap chunks */
    uint64_t chunks_used;   /* handed out and not freed */
    uint64_t requests;      /* allocation requests for the class */
    uint64_t failures;      /* requests that found no page */
};
static_assert(sizeof(slab_class_stat) == 32);
static_assert(offsetof(slab_class_stat, chunks_total) == 0);
static_assert(offsetof(slab_class_stat, chunks_used) == 8);
static_assert(offsetof(slab_class_stat, requests) == 16);
static_assert(offsetof(slab_class_stat, failures) == 24);

/* Derived from page_size in each process by slab_sizes_init(). */
extern uint64_t max_chunk_size;   /* page_size / 2 */
extern uint64_t mid_chunk_size;   /* page_size / 64 */
extern uint64_t mid_chunk_shift;  /* log2(mid_chunk_size) */

void slab_sizes_init(void);

/* Number of size classes: page_shift - min_chunk_shift. */
uint64_t slab_class_count(void *paddr);

void slab_init(void *paddr);

void *slab_alloc_locked(void *paddr, uint64_t size);
void *slab_calloc_locked(void *paddr, uint64_t size);
void slab_free_locked(void *paddr, void *p);

void *slab_alloc(void *paddr, uint64_t size);
void *slab_calloc(void *paddr, uint64_t size);
void slab_free(void *paddr, void *p);

slab_page *slab_alloc_pages(void *paddr, uint64_t k);
void slab_free_pages(void *paddr, slab_page *desc, uint64_t k);

/* Views of the allocator areas. */
inline slab_page *slab_class_heads(void *paddr)
{
    return static_cast<slab_page *>(_lfof_(paddr, SHM_CLASS_HEADS_OFF));
}
inline slab_class_stat *slab_class_stats(void *paddr)
{
    return static_cast<slab_class_stat *>(_lfof_(paddr, shm_hdr(paddr)->class_stats_off));
}
inline slab_page *slab_descs(void *paddr)
{
    return static_cast<slab_page *>(_lfof_(paddr, shm_hdr(paddr)->descs_off));
}
/* Address of the data page that descriptor d describes. */
inline void *slab_page_addr(void *paddr, const slab_page *d)
{
    const shm_header *h = shm_hdr(paddr);
    uint64_t i = (uint64_t)(d - slab_descs(paddr));
    return _lfof_(paddr, h->data_off + (i << page_shift));
}

/*
 * Allocator statistics as the daemon reports them. The sums A (chunks
 * total) and U (chunks used) are taken while the caller holds a lock;
 * slab_stats_finish() derives the rest afterwards.
 */
struct slab_stats {
    uint64_t bytes_total;
    uint64_t pages_total;
    uint64_t pages_free;
    uint64_t bytes_alloc;
    uint64_t bytes_used;
};
void slab_stats_read_locked(void *paddr, slab_stats *st);   /* under a read or write lock */
void slab_stats_finish(slab_stats *st);                     /* after releasing it */
