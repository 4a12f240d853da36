/*
 * The frame reader and the request dispatcher, fed an arbitrary byte
 * stream as one connection, on a private segment laid out afresh for
 * every input. The stream is read from a memory file through the same
 * block reads as a socket; the answer is written behind it.
 *
 * LOAD and DUMP name files: dump_tree and load_data are wrapped at link
 * time (-Wl,--wrap) so that every path lands in a private directory and
 * the fuzzer never writes or reads anything else.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dispatch.h"
#include "shm_init.h"
#include "shm_segment.h"
#include "shm_slab.h"

namespace {

constexpr uint64_t SEGMENT_SIZE = 1 << 20;

std::string sandbox_file;

void remove_sandbox()
{
    unlink(sandbox_file.c_str());
    rmdir(sandbox_file.substr(0, sandbox_file.rfind('/')).c_str());
}

void *private_segment()
{
    shm_process_init();
    slab_sizes_init();
    char tmpl[] = "/tmp/fuzz-stowd-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    sandbox_file = std::string(tmpl) + "/dict.yaml";
    atexit(remove_sandbox);
    void *p = aligned_alloc(page_size, SEGMENT_SIZE);
    if (p == nullptr)
        abort();
    return p;
}

}  // namespace

/* dump_tree(void *, const char *, const char *) and load_data(void *, const char *) */
extern "C" int64_t __real__Z9dump_treePvPKcS1_(void *paddr, const char *path, const char *def);
extern "C" int64_t __real__Z9load_dataPvPKc(void *paddr, const char *path);

extern "C" int64_t __wrap__Z9dump_treePvPKcS1_(void *paddr, const char *path, const char *)
{
    return __real__Z9dump_treePvPKcS1_(paddr, path ? sandbox_file.c_str() : nullptr,
                                       sandbox_file.c_str());
}

extern "C" int64_t __wrap__Z9load_dataPvPKc(void *paddr, const char *path)
{
    return __real__Z9load_dataPvPKc(paddr, path ? sandbox_file.c_str() : nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static void *segment = private_segment();
    if (init_memory(segment, SEGMENT_SIZE, false) != 0)
        abort();
    int fd = memfd_create("stream", MFD_CLOEXEC);
    if (fd < 0)
        abort();
    if (size != 0 && write(fd, data, size) != (ssize_t)size)
        abort();
    lseek(fd, 0, SEEK_SET);
    handle_request(fd, segment, sandbox_file.c_str());   /* closes fd */
    return 0;
}
