/*
 * Structural check of the slab allocator's lists, for tests: returns an
 * empty string when the free list and every class list are consistent,
 * otherwise a description of the first fault found.
 */
#pragma once

#include <string>

#include "shm_segment.h"
#include "shm_slab.h"

inline std::string slab_check(void *paddr)
{
    shm_header *h = shm_hdr(paddr);
    slab_page *descs = slab_descs(paddr);
    /* The descriptor count comes from the byte span of the descriptor table. */
    uint64_t ndesc = (h->descs_end_off - h->descs_off) / sizeof(slab_page);
    /* The low two bits are masked because prev fields carry a tag there, such as PAGE_RUN. */
    auto at = [&](uint64_t off) { return static_cast<slab_page *>(_lfof_(paddr, off & ~3ULL)); };

    uint64_t free_pages = 0, prev = SHM_FREE_RUNS_OFF, steps = 0;
    /* The free list is circular, and its head is the header slot at SHM_FREE_RUNS_OFF. */
    for (uint64_t off = h->free_runs.next; off != SHM_FREE_RUNS_OFF; off = at(off)->next) {
        /* A valid list visits each descriptor at most once, so more than ndesc steps means a loop
           that misses the head. */
        if (++steps > ndesc)
            return "free list does not come back to its head";
        slab_page *d = at(off);
        uint64_t i = (uint64_t)(d - descs);
        if (off < h->descs_off || i >= ndesc)
            return "free list names a non-descriptor";
        /* The first run's prev must be the list head, untagged apart from PAGE_RUN. */
        if ((d->prev & 3) != PAGE_RUN || (d->prev & ~3ULL) != prev)
            return "free run " + std::to_string(i) + " has a wrong prev";
        /* info is the run length in pages. With ndesc 100, a run at index 95 of length 6 would end
           at 101 and is rejected. */
        if (d->info == 0 || i + d->info > ndesc)
            return "free run " + std::to_string(i) + " has a bad length";
        /* the untouched first run ends the pool: no run follows it, no mark needed */
        bool untouched_first = i == 0 && d->info == ndesc && d[d->info - 1].prev == 0;
        /* A run longer than one page marks its last descriptor's prev with the head's offset,
           untagged. */
        if (d->info > 1 && d[d->info - 1].prev != off && !untouched_first)
            return "free run " + std::to_string(i) + " lacks its tail mark";
        /* Descriptors strictly between the head and the tail must be all zero. */
        for (uint64_t j = 1; j + 1 < d->info; j++)
            if (d[j].info || d[j].next || d[j].prev)
                return "inner page of free run " + std::to_string(i) + " is not zero";
        if (i + d->info < ndesc) {
            slab_page *after = d + d->info;
            /* A free run head directly after this run means two adjacent runs were left unmerged. */
            if ((after->prev & 3) == PAGE_RUN && after->next != 0)
                return "free run " + std::to_string(i) + " touches an unmerged free run";
        }
        free_pages += d->info;
        prev = off;
    }
    /* The pages counted on the list must match the header's counter. */
    if (free_pages != h->free_page_count)
        return "free_page_count " + std::to_string(h->free_page_count) + " but the list holds " +
               std::to_string(free_pages);

    uint64_t n = slab_class_count(paddr);
    for (uint64_t q = 0; q < n; q++) {
        /* Class heads sit 24 bytes apart, and each is the sentinel of its own circular list. */
        uint64_t head_off = SHM_CLASS_HEADS_OFF + 24 * q;
        uint64_t p = head_off;
        steps = 0;
        for (uint64_t off = at(head_off)->next; off != head_off; off = at(off)->next) {
            if (++steps > ndesc)
                return "class list " + std::to_string(q) + " does not come back to its head";
            slab_page *d = at(off);
            if ((d->prev & ~3ULL) != p)
                return "class list " + std::to_string(q) + " has a wrong prev";
            /* Pages in use by a class must never carry the free-run tag. */
            if ((d->prev & 3) == PAGE_RUN)
                return "class list " + std::to_string(q) + " holds a run page";
            p = off;
        }
    }
    /* An empty string means no fault was found. */
    return "";
}
