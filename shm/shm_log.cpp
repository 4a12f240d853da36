/*
 * Levelled log. Master and worker append to one file; each line is written
 * under an exclusive flock() so that lines from the two processes never mix.
 * The stream is unbuffered, so a line reaches the file before the lock is
 * released.
 */
#include "shm_log.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

FILE *log_fp = nullptr;
int log_level = L_WARN;

static const char *const log_names[] = {"CRIT", "ERROR", "WARN", "INFO", "DEBUG"};

const char *log_level_name(int level)
{
    return level >= L_CRIT && level <= L_DEBUG ? log_names[level - 1] : nullptr;
}

/*
 * Takes the line lock. Contention sleeps 10 ms between tries; an interrupted
 * call is retried at once. A descriptor that cannot be locked at all (EINVAL,
 * ENOLCK, ...) would never succeed, so the line is then written unlocked
 * rather than hanging the process.
 */
static bool log_lock(int fd)
{
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EWOULDBLOCK)
            usleep(10000);
        else if (errno != EINTR)
            return false;
    }
}

void log_msg(int level, const char *format, ...)
{
    FILE *fp = log_fp;
    if (fp == nullptr || level > log_level)
        return;
    int fd = fileno(fp);
    if (fd < 0)
        return;
    const char *name = log_level_name(level);
    if (name == nullptr)
        name = "";

    bool locked = log_lock(fd);
    char when[20];
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr && strftime(when, sizeof(when), "%F %X", &tm) != 0)
        fprintf(fp, "%s [%s]: ", when, name);
    else
        fprintf(fp, "???UNKNOWN TIME??? [%s]: ", name);

    va_list ap;
    va_start(ap, format);
    vfprintf(fp, format, ap);
    va_end(ap);
    fputc('\n', fp);
    if (locked)
        flock(fd, LOCK_UN);
}

void log_open(const char *path)
{
    mode_t old = umask(077);
    FILE *fp = fopen(path, "a");
    int err = errno;
    umask(old);
    if (fp == nullptr) {
        fprintf(stderr, "Could not open log file %s: %s\n", path, strerror(err));
        exit(1);
    }
    setvbuf(fp, nullptr, _IONBF, 0);
    log_fp = fp;
}

void log_setfp(FILE *stream)
{
    if (stream != nullptr)
        setvbuf(stream, nullptr, _IONBF, 0);
    log_fp = stream;
}

void log_close(void)
{
    if (log_fp != nullptr)
        fclose(log_fp);
    log_fp = nullptr;
}

void shm_bug(const char *condition, const char *unit, int line)
{
    fputc('\n', stdout);
    fflush(stdout);
    log_msg(L_CRIT, "BUG! %s (%s, line %d)", condition, unit, line);
    abort();
}
