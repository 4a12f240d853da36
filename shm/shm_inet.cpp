/*
 * Address key parser: dotted quads, IPv6 texts with one "::" gap and an
 * optional embedded dotted-quad tail, and an optional "/prefix". Every
 * parse is one pass over the text with no allocation, since it runs for
 * every address operation and every loaded address entry.
 */
#include "shm_inet.h"

#include <arpa/inet.h>

#include <cstring>

#include "shm_util.h"

uint32_t shm_inet_addr(const char *text, size_t len)
{
    if (len == 0)
        return SHM_INADDR_NONE;

    uint32_t octet = 0, addr = 0;
    unsigned dots = 0;
    for (size_t i = 0; i < len; i++) {
        char ch = text[i];
        if (ch >= '0' && ch <= '9') {
            octet = octet * 10 + (uint32_t)(ch - '0');
            if (octet > 255)
                return SHM_INADDR_NONE;
        } else if (ch == '.') {
            addr = addr * 256 + octet; /* wraps past 3 dots; rejected below */
            dots++;
            octet = 0;
        } else {
            return SHM_INADDR_NONE;
        }
    }
    if (dots != 3)
        return SHM_INADDR_NONE;
    // The last octet has no dot after it, so it is added here before the conversion to network
    // byte order.
    return htonl(addr * 256 + octet);
}

static int hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

/* Parses an IPv6 address (no prefix) into 16 bytes; 0 or -1. */
static int parse_in6(const char *text, size_t len, uint8_t *out)
{
    // Groups are written left to right as they end. The write position of the "::" gap is
    // remembered, and once the group count is known the bytes after it are moved to the end of
    // out. For "1::2", 00 01 goes to bytes 0..1, the gap is at 2, and 00 02 goes to bytes 2..3;
    // then bytes 2..3 move to 14..15 and bytes 2..13 are zeroed.
    constexpr size_t NONE = ~(size_t)0;
    size_t wpos = 0;            /* next byte of out to write */
    unsigned free_groups = 8;
    unsigned digits = 0;
    uint32_t group = 0;
    size_t gap = NONE;          /* write position of the "::" gap */
    size_t after_colon = NONE;  /* text position after the latest ":" */

    std::memset(out, 0, 16);
    if (len == 0)
        return -1;
    size_t i = 0;
    // A leading ":" is skipped so that in "::1" the second colon alone marks the gap; a lone ":"
    // is rejected.
    if (text[0] == ':') {
        i = 1;
        if (len == 1)
            return -1;
    }

    for (; i < len; i++) {
        char ch = text[i];
        if (ch == ':') {
            // A colon after digits ends a group, and a colon that ends the eighth group leaves no
            // room, so it is rejected. A colon with no pending digits marks the gap, and a second
            // gap is rejected.
            if (digits) {
                out[wpos++] = (uint8_t)(group >> 8);
                out[wpos++] = (uint8_t)group;
                if (--free_groups == 0)
                    return -1;
                digits = 0;
                group = 0;
            } else {
                if (gap != NONE)
                    return -1;
                gap = wpos;
            }
            after_colon = i + 1;
        } else if (ch == '.' && digits) {
            /* Embedded dotted quad: it fills the last two groups. */
            if (after_colon == NONE || free_groups < 2)
                return -1;
            uint32_t v4 = shm_inet_addr(text + after_colon, len - after_colon);
            if (v4 == SHM_INADDR_NONE)
                return -1;
            uint32_t host = ntohl(v4);
            out[wpos++] = (uint8_t)(host >> 24);
            out[wpos++] = (uint8_t)(host >> 16);
            free_groups--;
            group = host & 0xFFFF;
            break;
        } else {
            if (++digits > 4)
                return -1;
            int d = hex_digit(ch);
            if (d < 0)
                return -1;
            group = group * 16 + (uint32_t)d;
        }
    }

    // An empty last group is accepted only after a gap ("1::"), where the zero written here
    // becomes the final group.
    if (!digits && gap == NONE)
        return -1;
    out[wpos++] = (uint8_t)(group >> 8);
    out[wpos++] = (uint8_t)group;
    free_groups--;

    // Fewer than eight groups need a gap to fill them, and eight groups with a gap are rejected.
    if (free_groups) {
        if (gap == NONE)
            return -1;
        size_t tail = wpos - gap;
        std::memmove(out + 16 - tail, out + gap, tail);
        std::memset(out + gap, 0, 16 - wpos);
    } else if (gap != NONE) {
        return -1;
    }
    return 0;
}

// Each byte takes up to 8 of the remaining prefix bits, so /20 gives mask bytes ff ff f0 and zeros
// after them. The result is -4 if any host bit had to be cleared.
static int64_t apply_prefix6(shm_cidr *cidr, int64_t prefix)
{
    if (prefix > 128)
        return -1;
    int64_t rc = 0;
    for (int i = 0; i < 16; i++) {
        int64_t s = prefix < 8 ? prefix : 8;
        prefix -= s;
        cidr->v6.mask[i] = (uint8_t)(0xFF << (8 - s));
        uint8_t masked = cidr->v6.addr[i] & cidr->v6.mask[i];
        if (masked != cidr->v6.addr[i]) {
            cidr->v6.addr[i] = masked;
            rc = -4;
        }
    }
    return rc;
}

static int64_t apply_prefix4(shm_cidr *cidr, int64_t prefix)
{
    if (prefix > 32)
        return -1;
    // Prefix 0 is handled on its own because shifting a 32-bit value by 32 is undefined; /24 gives
    // htonl(0xFFFFFF00).
    cidr->v4.mask = prefix == 0 ? 0 : htonl(~0u << (32 - prefix));
    uint32_t masked = cidr->v4.addr & cidr->v4.mask;
    if (masked == cidr->v4.addr)
        return 0;
    cidr->v4.addr = masked;
    return -4;
}

int64_t str_to_cidr(const char *text, size_t len, shm_cidr *cidr)
{
    std::memset(cidr, 0, sizeof(*cidr));
    if (len == 0)
        return -1;
    // Only the first '/' splits the text; everything after it is read as the prefix, and a
    // negative shm_atoi result is rejected.
    const char *slash = static_cast<const char *>(std::memchr(text, '/', len));
    size_t addr_len = slash ? (size_t)(slash - text) : len;

    // A dotted quad is tried first, and any other text must parse as IPv6. Without a slash the
    // mask is full and the result is 0.
    uint32_t v4 = shm_inet_addr(text, addr_len);
    if (v4 != SHM_INADDR_NONE) {
        cidr->family = SHM_AF_INET;
        cidr->v4.addr = v4;
        cidr->v4.mask = 0xFFFFFFFFu;
    } else {
        if (parse_in6(text, addr_len, cidr->v6.addr) != 0)
            return -1;
        cidr->family = SHM_AF_INET6;
        std::memset(cidr->v6.mask, 0xFF, sizeof(cidr->v6.mask));
    }
    if (!slash)
        return 0;

    int64_t prefix = shm_atoi(slash + 1, len - addr_len - 1);
    if (prefix < 0)
        return -1;
    return cidr->family == SHM_AF_INET ? apply_prefix4(cidr, prefix) : apply_prefix6(cidr, prefix);
}

// Bytes are folded in most significant first, so byte 0 ends up in the top 8 bits of the number.
unsigned __int128 s6addr_to_uint128(const uint8_t *bytes)
{
    unsigned __int128 n = 0;
    for (int i = 0; i < 16; i++)
        n = (n << 8) | bytes[i];
    return n;
}

// This is the inverse of the conversion above: it fills from byte 15 upward, taking the low 8 bits
// each time.
void uint128_to_s6addr(unsigned __int128 number, uint8_t *bytes)
{
    for (int i = 15; i >= 0; i--) {
        bytes[i] = (uint8_t)number;
        number >>= 8;
    }
}
