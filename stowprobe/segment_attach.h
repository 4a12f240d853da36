/*
 * Attaching the daemon's segment as a reader.
 *
 * The segment is found by the same System V key the daemon uses, derived
 * from its data file path with the project id 98 ('b'). It is never
 * created here: a segment that does not exist (daemon not started) or is
 * smaller than the size asked for is an error.
 */
#pragma once

#include <cstdint>

constexpr int SEGMENT_PROJECT_ID = 98;

/* Segment id, with *paddr set to the local base; -1 after logging. */
int attach_memory(const char *data_path, void **paddr, uint64_t size);

/* 0, or -1 after logging. */
int detach_memory(int shmid, void *paddr);
