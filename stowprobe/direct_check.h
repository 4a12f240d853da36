/*
 * The tests of one key: a string key, or every address (or a random
 * sample) of a network, checked directly in the segment or through the
 * proxy.
 *
 * A direct check reads the segment as any reader does: under the read
 * lock it looks the key up in the key tree, or the address in the IPv4 or
 * IPv6 trie that the root header names, and compares the entry's value
 * with the expected one. The lock is held until the address's line is
 * printed, so the entry cannot change or vanish while it is read.
 *
 * A network test walks its addresses by index i = 0 .. last: in order
 * (network address + i) or, when sampling, the network address first, its
 * last address last and random addresses in between.
 */
#pragma once

#include <cstdint>

#include "shm_inet.h"
#include "test_progress.h"

/* The addresses of one network test. */
struct subnet_walk {
    bool v6;
    bool random;     /* sampled rather than in order */
    u128 network;    /* network address, host-order number */
    u128 hostmask;   /* inverted netmask */
    u128 last;       /* index of the last address to test */
};

/* Pseudo-random integer in [min, max] (min <= max). */
uint32_t rand_uniform(uint32_t min, uint32_t max);

/* Seeds rand_uniform with the current time in milliseconds. */
void rand_seed_now(void);

/* The walk for a parsed network and the -n count (0 = the whole network). */
subnet_walk subnet_walk_plan(const shm_cidr *cidr, uint64_t count);

/* Address number i of the walk. */
u128 subnet_walk_address(const subnet_walk *w, u128 i);

/* Text of an address number; buf holds at least 46 bytes. */
const char *subnet_address_text(bool v6, u128 address, char *buf);

/*
 * Tests every chosen address of the network key. absent: the key is
 * expected to be gone (-p, -c). url: test through the proxy, or nullptr.
 * 0 when every check passed, -1 otherwise.
 */
int test_subnet(void *paddr, const char *key, const char *value, bool absent, const char *url,
                uint64_t count, const char *resolve, bool quit_on_error);

/* Tests one string key; 0 or -1. */
int test_string(void *paddr, const char *key, const char *value, bool absent, const char *url,
                const char *resolve);
