/*
 * str_to_cidr on arbitrary bytes. Whatever it accepts must be a masked
 * network with a contiguous mask, and printing that network canonically
 * and parsing it again must give back exactly the same key with result 0.
 * IPv6 is printed as eight full groups: the dotted tail that the C library
 * prints for mapped addresses cannot express ::ffff:255.255.255.255 in our
 * grammar (all ones is the dotted-quad parser's failure value).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shm_inet.h"

namespace {

[[noreturn]] void fuzz_fail(const char *what, const uint8_t *data, size_t size)
{
    fprintf(stderr, "str_to_cidr fuzz: %s for '%.*s'\n", what, (int)size, (const char *)data);
    abort();
}

/* Prefix length of a contiguous mask, or -1. */
int prefix_len(const uint8_t *mask, size_t n)
{
    int len = 0;
    size_t i = 0;
    for (; i < n && mask[i] == 0xFF; i++)
        len += 8;
    if (i < n) {
        uint8_t m = mask[i];
        while (m & 0x80) {
            len++;
            m = (uint8_t)(m << 1);
        }
        if (m)
            return -1;
        for (i++; i < n; i++)
            if (mask[i])
                return -1;
    }
    return len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    shm_cidr cidr;
    int64_t rc = str_to_cidr(reinterpret_cast<const char *>(data), size, &cidr);
    if (rc == -1)
        return 0;
    if (rc != 0 && rc != -4)
        fuzz_fail("unexpected result", data, size);

    const uint8_t *addr, *mask;
    size_t n;
    if (cidr.family == SHM_AF_INET) {
        addr = reinterpret_cast<const uint8_t *>(&cidr.v4.addr);
        mask = reinterpret_cast<const uint8_t *>(&cidr.v4.mask);
        n = 4;
    } else if (cidr.family == SHM_AF_INET6) {
        addr = cidr.v6.addr;
        mask = cidr.v6.mask;
        n = 16;
    } else {
        fuzz_fail("bad family", data, size);
    }
    int plen = prefix_len(mask, n);
    if (plen < 0)
        fuzz_fail("mask is not contiguous", data, size);
    for (size_t i = 0; i < n; i++)
        if ((addr[i] & mask[i]) != addr[i])
            fuzz_fail("host bits left set", data, size);
    if (memchr(data, '/', size) == nullptr && plen != (int)n * 8)
        fuzz_fail("no prefix but not a host key", data, size);

    char text[64];
    int len;
    if (n == 4)
        len = snprintf(text, sizeof text, "%u.%u.%u.%u/%d", addr[0], addr[1], addr[2], addr[3], plen);
    else
        len = snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x/%d", addr[0] << 8 | addr[1],
                       addr[2] << 8 | addr[3], addr[4] << 8 | addr[5], addr[6] << 8 | addr[7],
                       addr[8] << 8 | addr[9], addr[10] << 8 | addr[11], addr[12] << 8 | addr[13],
                       addr[14] << 8 | addr[15], plen);

    shm_cidr again;
    if (str_to_cidr(text, (size_t)len, &again) != 0)
        fuzz_fail("canonical form not taken unchanged", data, size);
    if (again.family != cidr.family || memcmp(&again, &cidr, 8 + 2 * n) != 0)
        fuzz_fail("canonical form parses differently", data, size);

    /* the address round-trips through the 128-bit number */
    if (cidr.family == SHM_AF_INET6) {
        uint8_t out[16];
        uint128_to_s6addr(s6addr_to_uint128(cidr.v6.addr), out);
        if (memcmp(out, cidr.v6.addr, 16) != 0)
            fuzz_fail("uint128 round trip", data, size);
    }
    return 0;
}
