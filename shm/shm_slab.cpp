/*
 * Slab allocator over the shared segment (see shm_slab.h for the layout).
 *
 * Chunk pages come in three kinds, by chunk shift s:
 *   fine   (s <  mid_chunk_shift): the bitmap sits in the first chunks of the
 *          page itself, which are always marked used;
 *   mid    (s == mid_chunk_shift): 64 chunks, bitmap = the descriptor's info;
 *   coarse (s >  mid_chunk_shift): bitmap in the upper 32 bits of info, s in
 *          the low 4 bits.
 * A fine or coarse page keeps s in info's low 4 bits so that free() can find
 * the chunk size from the descriptor alone.
 *
 * Free runs: first descriptor {k, next, prev}, last descriptor (k > 1) holds
 * a tail mark {0, 0, first}, the others are all zero. Freed runs are merged
 * with free neighbours on both sides and pushed at the front of the list;
 * allocation is first fit from the front and takes the run's lowest pages.
 */
#include "shm_slab.h"

#include <type_traits>

#include "shm_log.h"
#include "shm_rwlock.h"

uint64_t max_chunk_size;
uint64_t mid_chunk_size;
uint64_t mid_chunk_shift;

void slab_sizes_init(void)
{
    max_chunk_size = page_size / 2;
    mid_chunk_size = page_size / 64;
    mid_chunk_shift = (uint64_t)__builtin_ctzll(mid_chunk_size);
}

uint64_t slab_class_count(void *paddr)
{
    return page_shift - shm_hdr(paddr)->min_chunk_shift;
}

/* ---- descriptor helpers ------------------------------------------------ */

static inline slab_page *slab_at(void *paddr, uint64_t off)
{
    return static_cast<slab_page *>(_lfof_(paddr, off & ~SLAB_KIND_MASK));
}

static inline uint64_t slab_kind(const slab_page *d) { return d->prev & SLAB_KIND_MASK; }

static inline uint64_t slab_desc_count(void *paddr)
{
    const shm_header *h = shm_hdr(paddr);
    return (h->descs_end_off - h->descs_off) / sizeof(slab_page);
}

static inline uint64_t class_head_off(uint64_t q) { return SHM_CLASS_HEADS_OFF + q * sizeof(slab_page); }

/* Unlinks d from the circular list it is on; neighbours keep their kinds. */
static void slab_unlink(void *paddr, slab_page *d)
{
    slab_page *prev = slab_at(paddr, d->prev);
    slab_page *next = slab_at(paddr, d->next);
    prev->next = d->next;
    next->prev = (d->prev & ~SLAB_KIND_MASK) | slab_kind(next);
}

/* Puts chunk page d at the front of its class list. */
static void slab_push_class(void *paddr, slab_page *d, uint64_t q, uint64_t kind)
{
    slab_page *head = slab_at(paddr, class_head_off(q));
    uint64_t d_off = shm_off(paddr, d);
    d->next = head->next;
    d->prev = class_head_off(q) | kind;
    slab_page *first = slab_at(paddr, head->next);
    first->prev = d_off | kind;   /* an empty list's "first" is the head itself */
    head->next = d_off;
}

/* Removes a page that has just become full from its class list. */
static void slab_drop_full(void *paddr, slab_page *d, uint64_t kind)
{
    slab_unlink(paddr, d);
    d->next = 0;
    d->prev = kind;
}

/* ---- layout -------------------------------------------------------------- */

void slab_init(void *paddr)
{
    shm_header *h = shm_hdr(paddr);
    uint64_t n = page_shift - h->min_chunk_shift;
    slab_page *heads = slab_class_heads(paddr);

    for (uint64_t q = 0; q < n; q++)
        heads[q] = {0, class_head_off(q), 0};

    h->class_stats_off = SHM_CLASS_HEADS_OFF + n * sizeof(slab_page);
    slab_class_stat *stats = slab_class_stats(paddr);
    for (uint64_t q = 0; q < n; q++)
        stats[q] = {};

    h->descs_off = h->class_stats_off + n * sizeof(slab_class_stat);
    uint64_t fixed = SHM_CLASS_HEADS_OFF + n * (sizeof(slab_page) + sizeof(slab_class_stat));
    uint64_t pages = h->seg_size > fixed ? (h->seg_size - fixed) / (page_size + sizeof(slab_page)) : 0;
    slab_page *descs = slab_descs(paddr);
    for (uint64_t i = 0; i < pages; i++)
        descs[i] = {};

    uint64_t base = (uint64_t)(uintptr_t)paddr;
    uint64_t descs_end = base + h->descs_off + pages * sizeof(slab_page);
    h->data_off = ((descs_end + page_size - 1) & ~(page_size - 1)) - base;

    /* The descriptors may have eaten into the pages they describe. */
    uint64_t fit = h->seg_size > h->data_off ? (h->seg_size - h->data_off) / page_size : 0;
    if (pages > fit)
        pages = fit;

    if (pages > 0) {
        h->free_runs = {0, h->descs_off, 0};
        descs[0] = {pages, SHM_FREE_RUNS_OFF, SHM_FREE_RUNS_OFF};
    } else {
        h->free_runs = {0, SHM_FREE_RUNS_OFF, SHM_FREE_RUNS_OFF};
    }
    h->free_page_count = pages;
    h->descs_end_off = h->descs_off + pages * sizeof(slab_page);
}

/* ---- page runs ------------------------------------------------------------ */

slab_page *slab_alloc_pages(void *paddr, uint64_t k)
{
    shm_header *h = shm_hdr(paddr);
    uint64_t off = h->free_runs.next;
    slab_page *d = nullptr;
    while (off != SHM_FREE_RUNS_OFF) {
        slab_page *run = slab_at(paddr, off);
        if (run->info >= k) {
            d = run;
            break;
        }
        off = run->next;
    }
    if (d == nullptr)
        return nullptr;

    if (d->info > k) {
        slab_page *rest = d + k;
        uint64_t rest_off = shm_off(paddr, rest);
        d[d->info - 1].prev = rest_off;   /* tail mark first: rest may be the last page */
        rest->info = d->info - k;
        rest->next = d->next;
        rest->prev = d->prev;
        slab_at(paddr, rest->next)->prev = rest_off;
        slab_at(paddr, rest->prev)->next = rest_off;
    } else {
        slab_unlink(paddr, d);
    }

    *d = {RUN_FIRST | k, 0, 0};
    for (uint64_t i = 1; i < k; i++)
        d[i] = {RUN_INNER, 0, 0};
    h->free_page_count -= k;
    return d;
}

/* Does descriptor d start a free run? */
static inline bool slab_is_free_run(const slab_page *d)
{
    return slab_kind(d) == PAGE_RUN && d->next != 0;
}

void slab_free_pages(void *paddr, slab_page *desc, uint64_t k)
{
    shm_header *h = shm_hdr(paddr);
    slab_page *descs = slab_descs(paddr);
    slab_page *end = descs + slab_desc_count(paddr);

    h->free_page_count += k;
    desc->info = k;
    for (uint64_t i = 1; i < k; i++)
        desc[i] = {};
    if (desc->next != 0)
        slab_unlink(paddr, desc);   /* a chunk page still on its class list */

    slab_page *after = desc + k;
    if (after < end && slab_is_free_run(after)) {
        k += after->info;
        slab_unlink(paddr, after);
        *after = {};
    }

    if (desc != descs) {
        slab_page *before = desc - 1;
        if (slab_kind(before) == PAGE_RUN && before->info == 0 && before->prev != 0)
            before = slab_at(paddr, before->prev);   /* tail mark of a longer run */
        if (slab_is_free_run(before)) {
            if (before != desc - 1)
                desc[-1] = {};   /* its old tail mark is now an inner page */
            before->info += k;
            slab_unlink(paddr, before);
            *desc = {};
            desc = before;
            k = before->info;
        }
    }

    if (k > 1)
        desc[k - 1].prev = shm_off(paddr, desc);

    uint64_t desc_off = shm_off(paddr, desc);
    desc->info = k;
    desc->prev = SHM_FREE_RUNS_OFF;
    desc->next = h->free_runs.next;
    slab_at(paddr, h->free_runs.next)->prev = desc_off;
    h->free_runs.next = desc_off;
}

/* ---- chunks ---------------------------------------------------------------- */

static inline uint64_t chunk_shift_for(void *paddr, uint64_t size)
{
    const shm_header *h = shm_hdr(paddr);
    if (size <= h->min_chunk_size)
        return h->min_chunk_shift;
    return 64 - (uint64_t)__builtin_clzll(size - 1);
}

/* Chunks at the start of a fine page that hold its bitmap. */
static inline uint64_t fine_bitmap_chunks(uint64_t s)
{
    /* (page_size >> s) / (8 << s), as a shift: this runs on every free */
    uint64_t k = page_size >> (2 * s + 3);
    return k ? k : 1;
}

static inline uint64_t fine_bitmap_words(uint64_t s) { return (page_size >> s) / 64; }

static inline uint64_t coarse_mask(uint64_t s)
{
    return ((1ULL << (page_size >> s)) - 1) << 32;
}

static inline uint64_t page_kind_for(uint64_t s)
{
    if (s < mid_chunk_shift)
        return PAGE_FINE;
    return s == mid_chunk_shift ? PAGE_MID : PAGE_COARSE;
}

/* Takes a free chunk from a page on the class list, or returns nullptr. */
static void *slab_take_chunk(void *paddr, slab_page *d, uint64_t s)
{
    char *page = static_cast<char *>(slab_page_addr(paddr, d));
    switch (slab_kind(d)) {
    case PAGE_FINE: {
        uint64_t *bitmap = reinterpret_cast<uint64_t *>(page);
        uint64_t words = fine_bitmap_words(s);
        for (uint64_t w = 0; w < words; w++) {
            if (bitmap[w] == ~0ULL)
                continue;
            uint64_t j = (uint64_t)__builtin_ctzll(~bitmap[w]);
            bitmap[w] |= 1ULL << j;
            bool full = true;
            for (uint64_t x = w; x < words && full; x++)
                full = bitmap[x] == ~0ULL;
            if (full)
                slab_drop_full(paddr, d, PAGE_FINE);
            return page + ((64 * w + j) << s);
        }
        return nullptr;
    }
    case PAGE_MID: {
        if (d->info == ~0ULL)
            return nullptr;
        uint64_t j = (uint64_t)__builtin_ctzll(~d->info);
        d->info |= 1ULL << j;
        if (d->info == ~0ULL)
            slab_drop_full(paddr, d, PAGE_MID);
        return page + (j << s);
    }
    case PAGE_COARSE: {
        uint64_t mask = coarse_mask(s);
        uint64_t clear = ~d->info & mask;
        if (clear == 0)
            return nullptr;
        uint64_t bit = (uint64_t)__builtin_ctzll(clear);
        d->info |= 1ULL << bit;
        if ((d->info & mask) == mask)
            slab_drop_full(paddr, d, PAGE_COARSE);
        return page + ((bit - 32) << s);
    }
    default:
        return nullptr;
    }
}

/* Makes a fresh page the only page of class q and hands out its first chunk. */
static void *slab_new_class_page(void *paddr, slab_page *d, uint64_t q, uint64_t s)
{
    slab_page *head = slab_at(paddr, class_head_off(q));
    slab_class_stat *st = &slab_class_stats(paddr)[q];
    uint64_t kind = page_kind_for(s);
    uint64_t d_off = shm_off(paddr, d);
    char *page = static_cast<char *>(slab_page_addr(paddr, d));

    d->next = class_head_off(q);
    d->prev = class_head_off(q) | kind;
    head->next = d_off;
    head->prev = d_off;

    switch (kind) {
    case PAGE_FINE: {
        uint64_t k = fine_bitmap_chunks(s);
        uint64_t *bitmap = reinterpret_cast<uint64_t *>(page);
        bitmap[0] = (2ULL << k) - 1;
        for (uint64_t w = 1; w < fine_bitmap_words(s); w++)
            bitmap[w] = 0;
        d->info = s;
        st->chunks_total += (page_size >> s) - k;
        return page + (k << s);
    }
    case PAGE_MID:
        d->info = 1;
        st->chunks_total += 64;
        return page;
    default:
        d->info = (1ULL << 32) | s;
        st->chunks_total += page_size >> s;
        return page;
    }
}

void *slab_alloc_locked(void *paddr, uint64_t size)
{
    if (size > max_chunk_size) {
        uint64_t k = (size + page_size - 1) >> page_shift;
        slab_page *d = slab_alloc_pages(paddr, k);
        return d ? slab_page_addr(paddr, d) : nullptr;
    }

    uint64_t s = chunk_shift_for(paddr, size);
    uint64_t q = s - shm_hdr(paddr)->min_chunk_shift;
    slab_class_stat *st = &slab_class_stats(paddr)[q];
    st->requests++;

    slab_page *head = slab_at(paddr, class_head_off(q));
    if (head->next != class_head_off(q)) {
        void *chunk = slab_take_chunk(paddr, slab_at(paddr, head->next), s);
        if (chunk != nullptr) {
            st->chunks_used++;
            return chunk;
        }
    }

    slab_page *d = slab_alloc_pages(paddr, 1);
    if (d == nullptr) {
        st->failures++;
        return nullptr;
    }
    st->chunks_used++;
    return slab_new_class_page(paddr, d, q, s);
}

void *slab_calloc_locked(void *paddr, uint64_t size)
{
    void *p = slab_alloc_locked(paddr, size);
    if (p != nullptr)
        __builtin_memset(p, 0, size);
    return p;
}

/* Outcome of returning one chunk to its page. */
enum slab_free_result { FREED, WRONG_CHUNK, ALREADY_FREE };

static slab_free_result slab_free_fine(void *paddr, slab_page *d, uintptr_t p, uint64_t q)
{
    uint64_t s = d->info & 15;
    if (p & ((1ULL << s) - 1))
        return WRONG_CHUNK;
    uint64_t i = (p & (page_size - 1)) >> s;
    uint64_t k = fine_bitmap_chunks(s);
    if (i < k)
        return WRONG_CHUNK;   /* the page's own bitmap */
    uint64_t *bitmap = reinterpret_cast<uint64_t *>(p & ~(uintptr_t)(page_size - 1));
    uint64_t bit = 1ULL << (i % 64);
    if (!(bitmap[i / 64] & bit))
        return ALREADY_FREE;
    if (d->next == 0)
        slab_push_class(paddr, d, q, PAGE_FINE);
    bitmap[i / 64] &= ~bit;

    /* Or-reduce instead of stopping early: at most 8 words, no branches. */
    uint64_t marks = bitmap[0] >> k;   /* k < 64 for every fine class */
    for (uint64_t w = 1, words = fine_bitmap_words(s); w < words; w++)
        marks |= bitmap[w];
    if (marks == 0) {
        slab_free_pages(paddr, d, 1);
        slab_class_stats(paddr)[q].chunks_total -= (page_size >> s) - k;
    }
    return FREED;
}

static slab_free_result slab_free_mid(void *paddr, slab_page *d, uintptr_t p, uint64_t q)
{
    if (p & (mid_chunk_size - 1))
        return WRONG_CHUNK;
    uint64_t bit = 1ULL << ((p & (page_size - 1)) >> mid_chunk_shift);
    if (!(d->info & bit))
        return ALREADY_FREE;
    if (d->info == ~0ULL)
        slab_push_class(paddr, d, q, PAGE_MID);
    d->info &= ~bit;
    if (d->info == 0) {
        slab_free_pages(paddr, d, 1);
        slab_class_stats(paddr)[q].chunks_total -= 64;
    }
    return FREED;
}

static slab_free_result slab_free_coarse(void *paddr, slab_page *d, uintptr_t p, uint64_t q)
{
    uint64_t s = d->info & 15;
    if (p & ((1ULL << s) - 1))
        return WRONG_CHUNK;
    uint64_t bit = 1ULL << (32 + ((p & (page_size - 1)) >> s));
    if (!(d->info & bit))
        return ALREADY_FREE;
    if (d->next == 0)
        slab_push_class(paddr, d, q, PAGE_COARSE);
    d->info &= ~bit;
    if ((d->info >> 32) == 0) {
        slab_free_pages(paddr, d, 1);
        slab_class_stats(paddr)[q].chunks_total -= page_size >> s;
    }
    return FREED;
}

static void slab_free_run(void *paddr, slab_page *d, uintptr_t p)
{
    if (p & (page_size - 1)) {
        log_msg(L_ERROR, "slab_free(): pointer to wrong chunk");
        return;
    }
    if (!(d->info & RUN_FIRST)) {
        log_msg(L_WARN, "slab_free(): page is already free");
        return;
    }
    if (d->info == RUN_INNER) {
        log_msg(L_ERROR, "slab_free(): pointer to wrong page");
        return;
    }
    slab_free_pages(paddr, d, d->info & ~RUN_FIRST);
}

void slab_free_locked(void *paddr, void *ptr)
{
    shm_header *h = shm_hdr(paddr);
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    uintptr_t base = reinterpret_cast<uintptr_t>(paddr);
    if (p < base + h->data_off || p >= base + h->seg_size) {
        log_msg(L_ERROR, "slab_free(): outside of pool");
        return;
    }
    uint64_t i = (p - (base + h->data_off)) >> page_shift;
    if (i >= slab_desc_count(paddr)) {
        /* the tail of the segment behind the last described page */
        log_msg(L_ERROR, "slab_free(): outside of pool");
        return;
    }
    slab_page *d = &slab_descs(paddr)[i];
    uint64_t kind = slab_kind(d);
    if (kind == PAGE_RUN) {
        slab_free_run(paddr, d, p);
        return;
    }

    uint64_t s = kind == PAGE_MID ? mid_chunk_shift : (d->info & 15);
    uint64_t q = s - h->min_chunk_shift;
    slab_free_result r = kind == PAGE_FINE  ? slab_free_fine(paddr, d, p, q)
                         : kind == PAGE_MID ? slab_free_mid(paddr, d, p, q)
                                            : slab_free_coarse(paddr, d, p, q);
    switch (r) {
    case FREED:
        slab_class_stats(paddr)[q].chunks_used--;
        break;
    case WRONG_CHUNK:
        log_msg(L_ERROR, "slab_free(): pointer to wrong chunk");
        break;
    case ALREADY_FREE:
        log_msg(L_WARN, "slab_free(): chunk is already free");
        break;
    }
}

/* ---- locking forms ----------------------------------------------------------- */

template <typename F>
static auto slab_with_wlock(void *paddr, const char *name, F body)
{
    using R = decltype(body());
    if (rwlock_wlock(paddr) != 0) {
        log_msg(L_ERROR, "%s: could not get write lock", name);
        if constexpr (std::is_void_v<R>)
            return;
        else
            return R{};
    }
    if constexpr (std::is_void_v<R>) {
        body();
        if (rwlock_unlock(paddr) != 0)
            log_msg(L_WARN, "%s: could not remove write lock", name);
    } else {
        R r = body();
        if (rwlock_unlock(paddr) != 0)
            log_msg(L_WARN, "%s: could not remove write lock", name);
        return r;
    }
}

void *slab_alloc(void *paddr, uint64_t size)
{
    return slab_with_wlock(paddr, "slab_alloc", [&] { return slab_alloc_locked(paddr, size); });
}

void *slab_calloc(void *paddr, uint64_t size)
{
    return slab_with_wlock(paddr, "slab_calloc", [&] { return slab_calloc_locked(paddr, size); });
}

void slab_free(void *paddr, void *p)
{
    slab_with_wlock(paddr, "slab_free", [&] { slab_free_locked(paddr, p); });
}

/* ---- statistics ------------------------------------------------------------------ */

void slab_stats_read_locked(void *paddr, slab_stats *st)
{
    const shm_header *h = shm_hdr(paddr);
    const slab_class_stat *cs = slab_class_stats(paddr);
    uint64_t n = slab_class_count(paddr);
    uint64_t a = 0, u = 0;
    for (uint64_t q = 0; q < n; q++) {
        uint64_t chunk = 1ULL << (h->min_chunk_shift + q);
        a += chunk * cs[q].chunks_total;
        u += chunk * cs[q].chunks_used;
    }
    st->bytes_total = h->seg_size;
    st->pages_total = (h->seg_size - h->data_off) >> page_shift;
    st->pages_free = h->free_page_count;
    st->bytes_alloc = a;   /* A and U until slab_stats_finish() */
    st->bytes_used = u;
}

void slab_stats_finish(slab_stats *st)
{
    uint64_t chunk_pages = (st->bytes_alloc + page_size - 1) / page_size;
    uint64_t whole = st->pages_total - st->pages_free - chunk_pages;
    uint64_t w = whole * page_size;
    st->bytes_alloc += w;
    st->bytes_used += w;
}
