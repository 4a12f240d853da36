/*
 * String, number and descriptor I/O helpers.
 */
#include "shm_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

// Copies at most n - 1 bytes and always ends dst with a NUL when n > 0; returns a pointer to that
// NUL, so calls can be chained. With n = 0 nothing is written and dst comes back unchanged.
char *shm_cpystrn(char *dst, const char *src, size_t n)
{
    if (n == 0)
        return dst;
    while (--n) {
        *dst = *src;
        // The terminator is copied first and then checked, so a short src stops the copy early
        // with dst already ended.
        if (*dst == '\0')
            return dst;
        dst++;
        src++;
    }
    *dst = '\0';
    return dst;
}

// Parses exactly len bytes as an unsigned decimal. It returns -1 for empty text, for any byte that
// is not a digit (including a sign) and on overflow.
int64_t shm_atoi(const char *text, size_t len)
{
    constexpr int64_t cutoff = INT64_MAX / 10;   /* 922337203685477580 */
    constexpr int cutlim = INT64_MAX % 10;       /* 7 */
    if (len == 0)
        return -1;
    int64_t value = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < '0' || c > '9')
            return -1;
        int digit = c - '0';
        // Rejects the digit before value * 10 + digit can pass INT64_MAX: for
        // "9223372036854775808", value reaches cutoff and the digit 8 is above cutlim 7, so the
        // result is -1.
        if (value >= cutoff && (value > cutoff || digit > cutlim))
            return -1;
        value = value * 10 + digit;
    }
    return value;
}

// Reads until n bytes arrive, end of file or an error other than EINTR. It returns the count read,
// which is short at end of file; on error it returns -1 and the count is lost.
ssize_t shm_readn(int fd, void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    size_t left = n;
    while (left > 0) {
        ssize_t r = read(fd, p, left);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        p += r;
        left -= (size_t)r;
    }
    return (ssize_t)(n - left);
}

// Returns n only when every byte was written. A write that returns 0 is treated as failure, like
// any error other than EINTR.
ssize_t shm_writen(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    size_t left = n;
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        left -= (size_t)w;
    }
    return (ssize_t)n;
}

size_t strllen(const char *s, size_t max)
{
    const void *z = memchr(s, '\0', max);
    return z ? (size_t)(static_cast<const char *>(z) - s) : max;
}

char *chompl(char *s, size_t len)
{
    char *nl = static_cast<char *>(memchr(s, '\n', len));
    if (nl != nullptr)
        *nl = '\0';
    return s;
}

// Returns 0 on a match, 1 on a mismatch and -1 when the suffix is longer. A length whose last byte
// is NUL is taken to include the terminator and is recomputed with strlen.
int ends_with(const char *s, size_t slen, const char *suffix, size_t suflen)
{
    if (s[slen - 1] == '\0')
        slen = strlen(s);
    if (suffix[suflen - 1] == '\0')
        suflen = strlen(suffix);
    if (slen < suflen)
        return -1;
    return memcmp(s + slen - suflen, suffix, suflen) == 0 ? 0 : 1;
}

shm_str mkstr(const char *s)
{
    return s ? shm_str{s, strlen(s)} : shm_str{s, 0};
}

// Writes 2 * n lowercase hex characters without a terminator and returns the end of the output.
char *shm_hex_dump(char *dst, const void *src, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(src);
    for (size_t i = 0; i < n; i++) {
        *dst++ = hex[p[i] >> 4];
        *dst++ = hex[p[i] & 0x0F];
    }
    return dst;
}
