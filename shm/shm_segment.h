/*
 * Root header of the shared segment and the process-wide page values.
 *
 * The whole dictionary lives in one System V segment that every process
 * maps at an address of its own, so nothing in the segment is a pointer:
 * every link is an unsigned 64-bit byte offset from the segment base
 * (paddr). Offset 0 is the root header below and never names a record.
 *
 * The header is read byte for byte by programs outside this tree (the
 * proxy), so its size and every field offset are fixed and checked at
 * compile time. All fields are little-endian.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Address, in this process, of a segment offset. */
#define _lfof_(paddr, off) ((void *)((char *)(paddr) + (off)))
/* Offset of an address inside the segment mapped at paddr. */
#define shm_off(paddr, ptr) ((uint64_t)((const char *)(ptr) - (const char *)(paddr)))

/* Set once at process start by shm_process_init(), before any segment use. */
extern uint64_t page_size;   /* system page size */
extern uint64_t page_shift;  /* log2(page_size) */
extern uint64_t cpu_count;   /* online processors, at least 1 */

/* Sets page_size, page_shift and cpu_count from the system; 0 or -1. */
int shm_process_init(void);

/*
 * Page descriptor of the slab allocator; list heads in the header have
 * the same shape. The low 2 bits of prev carry the page kind.
 */
struct slab_page {
    uint64_t info;
    uint64_t next;
    uint64_t prev;
};

struct shm_header {
    uint64_t lock_word;        /* 0 free, 1..2^64-2 readers, ~0 writer */
    slab_page free_runs;       /* head of the free page-run list */
    uint64_t descs_off;        /* page descriptor array */
    uint64_t data_off;         /* first data page (page-aligned) */
    uint64_t seg_size;         /* segment size in bytes */
    uint64_t descs_end_off;    /* one past the last usable descriptor */
    uint64_t class_stats_off;  /* per-class statistics */
    uint64_t min_chunk_size;   /* 8 */
    uint64_t min_chunk_shift;  /* 3 */
    uint64_t free_page_count;  /* pages on the free list */
    uint64_t tree_off;         /* key tree holder */
    uint64_t trie32_off;       /* IPv4 trie root record */
    uint64_t trie128_off;      /* IPv6 trie root record */
};

static_assert(sizeof(slab_page) == 24);
static_assert(offsetof(slab_page, info) == 0);
static_assert(offsetof(slab_page, next) == 8);
static_assert(offsetof(slab_page, prev) == 16);

static_assert(sizeof(shm_header) == 120);
static_assert(offsetof(shm_header, lock_word) == 0x00);
static_assert(offsetof(shm_header, free_runs) == 0x08);
static_assert(offsetof(shm_header, descs_off) == 0x20);
static_assert(offsetof(shm_header, data_off) == 0x28);
static_assert(offsetof(shm_header, seg_size) == 0x30);
static_assert(offsetof(shm_header, descs_end_off) == 0x38);
static_assert(offsetof(shm_header, class_stats_off) == 0x40);
static_assert(offsetof(shm_header, min_chunk_size) == 0x48);
static_assert(offsetof(shm_header, min_chunk_shift) == 0x50);
static_assert(offsetof(shm_header, free_page_count) == 0x58);
static_assert(offsetof(shm_header, tree_off) == 0x60);
static_assert(offsetof(shm_header, trie32_off) == 0x68);
static_assert(offsetof(shm_header, trie128_off) == 0x70);

/* Offset of free_runs inside the header: the free list's empty mark. */
constexpr uint64_t SHM_FREE_RUNS_OFF = offsetof(shm_header, free_runs);
/* The allocator's class heads start right behind the header. */
constexpr uint64_t SHM_CLASS_HEADS_OFF = sizeof(shm_header);

/* Default segment size (10 MiB). */
constexpr uint64_t SHM_DEFAULT_SIZE = 10485760;

inline shm_header *shm_hdr(void *paddr) { return static_cast<shm_header *>(paddr); }
