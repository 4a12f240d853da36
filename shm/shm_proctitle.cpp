/*
 * Process title written over the argument area.
 *
 * The kernel places argv strings and then environ strings in one
 * contiguous area. The environment strings that follow the arguments are
 * copied to the heap (environ is pointed at the copies), which frees the
 * whole area, up to title_end, for the title.
 */
#include "shm_proctitle.h"

#include <cstdlib>
#include <cstring>

#include "shm_util.h"

extern char **environ;

int shm_argc = 0;
char **shm_argv = nullptr;
static char *title_end = nullptr;

int shm_init_setproctitle(void)
{
    if (shm_argv == nullptr || shm_argv[0] == nullptr)
        return -1;
    size_t size = 0;
    for (int i = 0; environ[i] != nullptr; i++)
        size += strlen(environ[i]) + 1;
    char *copy = static_cast<char *>(malloc(size ? size : 1));
    if (copy == nullptr)
        return -1;

    title_end = shm_argv[0];
    for (int i = 0; shm_argv[i] != nullptr; i++) {
        if (shm_argv[i] == title_end)
            title_end = shm_argv[i] + strlen(shm_argv[i]) + 1;
    }
    for (int i = 0; environ[i] != nullptr; i++) {
        if (environ[i] != title_end)
            continue;
        size_t len = strlen(environ[i]) + 1;
        title_end = environ[i] + len;
        memcpy(copy, environ[i], len);
        environ[i] = copy;
        copy += len;
    }
    title_end--;
    return 0;
}

void shm_setproctitle(const char *title)
{
    if (title_end == nullptr)
        return;
    shm_argv[1] = nullptr;
    char *p = shm_cpystrn(shm_argv[0], "stowd: ", (size_t)(title_end - shm_argv[0]));
    p = shm_cpystrn(p, title, (size_t)(title_end - p));
    if (title_end > p)
        memset(p, 0, (size_t)(title_end - p));
}
