/*
 * Process-wide page values. Every process that touches the segment sets
 * them once at its start; the allocator derives its chunk constants from
 * page_size in each process.
 */
#include "shm_segment.h"

#include <unistd.h>

uint64_t page_size = 4096;
uint64_t page_shift = 12;
uint64_t cpu_count = 1;

int shm_process_init(void)
{
    long ps = sysconf(_SC_PAGESIZE);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (ps <= 0 || (ps & (ps - 1)) != 0)
        return -1;
    page_size = (uint64_t)ps;
    page_shift = (uint64_t)__builtin_ctzll(page_size);
    cpu_count = cpus > 0 ? (uint64_t)cpus : 1;
    return 0;
}
