/*
 * Address keys: the text of an address entry turned into a network.
 *
 * An address entry is stored under the text the client sent ("192.0.2.7",
 * "192.0.2.0/24", "2001:db8::/32", "::ffff:192.0.2.7"). The parser here is
 * our own single-pass grammar, not the C library's: it accepts empty
 * octets ("1..2.3"), leading zeros ("010.1.1.1" is decimal 10), a leading
 * ":" before a full IPv6 address, and rejects zones, spaces and signs.
 *
 * A parsed key is always a masked network: host bits below the prefix are
 * cleared (and reported with -4). Addresses and masks are kept in network
 * byte order; the tries use host-order numbers, see the converters below.
 */
#pragma once

#include <arpa/inet.h> /* ntohl/htonl for callers converting keys */

#include <cstddef>
#include <cstdint>

/* Family values as the C library spells them (AF_INET, AF_INET6). */
constexpr uint64_t SHM_AF_INET = 2;
constexpr uint64_t SHM_AF_INET6 = 10;

/* shm_inet_addr()'s failure value; also the (rejected) 255.255.255.255. */
constexpr uint32_t SHM_INADDR_NONE = 0xFFFFFFFFu;

/*
 * A parsed address key, in the caller's memory (never in the segment).
 * For IPv4 addr and mask are 4 bytes each, for IPv6 16 bytes each; both
 * follow family directly and share the same storage.
 */
struct shm_cidr {
    uint64_t family; /* SHM_AF_INET or SHM_AF_INET6 */
    union {
        struct {
            uint32_t addr; /* network byte order */
            uint32_t mask; /* network byte order, contiguous ones from the top */
        } v4;
        struct {
            uint8_t addr[16];
            uint8_t mask[16];
        } v6;
    };
};
static_assert(sizeof(shm_cidr) == 40);
static_assert(offsetof(shm_cidr, v4.addr) == 8);
static_assert(offsetof(shm_cidr, v4.mask) == 12);
static_assert(offsetof(shm_cidr, v6.addr) == 8);
static_assert(offsetof(shm_cidr, v6.mask) == 24);

/*
 * Dotted quad of exactly four decimal octets (each 0..255, may be empty
 * or zero-padded). Returns the address in network byte order, or
 * SHM_INADDR_NONE when the text is no dotted quad. text need not be
 * terminated.
 */
uint32_t shm_inet_addr(const char *text, size_t len);

/*
 * Parses "address" or "address/prefix" into cidr. Returns 0 when the text
 * was taken unchanged, -4 when host bits were set and have been cleared in
 * cidr (the key still denotes the masked network), -1 when the text is no
 * address key (cidr is then undefined).
 */
int64_t str_to_cidr(const char *text, size_t len, shm_cidr *cidr);

/* 16 bytes in network order <-> the number b0*2^120 + ... + b15. */
unsigned __int128 s6addr_to_uint128(const uint8_t *bytes);
void uint128_to_s6addr(unsigned __int128 number, uint8_t *bytes);
