/*
 * Small string, number and I/O helpers of the segment core.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/* A byte range: len counts the bytes at data, and mkstr gives a null data a length of 0. */
struct shm_str {
    const char *data;
    size_t len;
};

char *shm_cpystrn(char *dst, const char *src, size_t n);
/* Non-negative value, or -1 for bad or overflowing text. */
int64_t shm_atoi(const char *text, size_t len);
ssize_t shm_readn(int fd, void *buf, size_t n);
ssize_t shm_writen(int fd, const void *buf, size_t n);
size_t strllen(const char *s, size_t max);
char *chompl(char *s, size_t len);
int ends_with(const char *s, size_t slen, const char *suffix, size_t suflen);
shm_str mkstr(const char *s);
/* dst needs 2 * n bytes. */
char *shm_hex_dump(char *dst, const void *src, size_t n);
