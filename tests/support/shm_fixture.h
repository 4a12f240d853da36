/*
 * Test fixtures for the segment core.
 *
 * private_segment: a page-aligned heap buffer laid out like a fresh
 * segment (header, allocator areas), for tests that need no other process.
 * sysv_segment: a real System V segment (IPC_PRIVATE), removed on scope
 * exit, for tests that fork readers and writers.
 */
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include "shm_segment.h"
#include "shm_slab.h"

inline void shm_test_process_init()
{
    static bool done = false;
    if (!done) {
        shm_process_init();
        slab_sizes_init();
        done = true;
    }
}

/* Fills the header fields slab_init needs and lays the allocator out. */
inline void shm_test_layout(void *base, uint64_t size)
{
    std::memset(base, 0, sizeof(shm_header));
    shm_header *h = shm_hdr(base);
    h->seg_size = size;
    h->min_chunk_size = 8;
    h->min_chunk_shift = 3;
    slab_init(base);
}

class private_segment {
  public:
    explicit private_segment(uint64_t size = SHM_DEFAULT_SIZE) : size_(size)
    {
        shm_test_process_init();
        base_ = std::aligned_alloc(page_size, (size + page_size - 1) / page_size * page_size);
        std::memset(base_, 0xA5, size);   /* garbage, as a reused segment may hold */
        shm_test_layout(base_, size);
    }
    ~private_segment() { std::free(base_); }
    private_segment(const private_segment &) = delete;
    private_segment &operator=(const private_segment &) = delete;

    void *base() const { return base_; }
    shm_header *hdr() const { return shm_hdr(base_); }
    uint64_t size() const { return size_; }

  private:
    uint64_t size_;
    void *base_;
};

class sysv_segment {
  public:
    explicit sysv_segment(uint64_t size = SHM_DEFAULT_SIZE)
    {
        shm_test_process_init();
        id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        base_ = id_ >= 0 ? shmat(id_, nullptr, 0) : reinterpret_cast<void *>(-1);
        if (base_ == reinterpret_cast<void *>(-1))
            base_ = nullptr;
        if (base_)
            shm_test_layout(base_, size);
    }
    ~sysv_segment()
    {
        if (base_)
            shmdt(base_);
        if (id_ >= 0)
            shmctl(id_, IPC_RMID, nullptr);
    }
    sysv_segment(const sysv_segment &) = delete;
    sysv_segment &operator=(const sysv_segment &) = delete;

    void *base() const { return base_; }

  private:
    int id_ = -1;
    void *base_ = nullptr;
};
