/*
 * load_data() on arbitrary bytes, each input into a freshly laid out small
 * segment whose size (5 to 64 pages) is derived from the input's bytes, so
 * that some inputs run the allocator out of memory half-way; the buffer is
 * reused, as a restarted daemon reuses its segment. After every
 * load the key tree and both tries must pass the structural check, every
 * distinct prefix of a loaded address entry must be in its trie exactly
 * once, and a purge must give back every chunk and page the load took.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>

#include "dict_support.h"
#include "shm_data.h"

namespace {

constexpr uint64_t FUZZ_MAX_PAGES = 64;

[[noreturn]] void fuzz_fail(const std::string &what)
{
    fprintf(stderr, "load_data fuzz: %s\n", what.c_str());
    abort();
}

/* Distinct prefixes denoted by the address entries' texts. */
size_t distinct_prefixes(void *paddr)
{
    std::set<std::tuple<uint64_t, std::string>> seen;
    for (rbtree_node *n : dict_entries(paddr)) {
        if (!n->is_address)
            continue;
        shm_cidr c;
        if (dict_parse_cidr(rbtree_key(n), n->key_len, &c) != 0)
            fuzz_fail("an address entry whose key does not parse was stored");
        size_t len = c.family == SHM_AF_INET ? 8 : 32;
        seen.emplace(c.family, std::string(reinterpret_cast<const char *>(&c.v4), len));
    }
    return seen.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = -1;
    static char path[64];
    if (fd < 0) {
        fd = memfd_create("load_data", 0);
        if (fd < 0)
            fuzz_fail("memfd_create failed");
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
        fuzz_fail("could not write the input");

    shm_test_process_init();   /* page_size, before the buffer is sized */
    static private_segment seg(FUZZ_MAX_PAGES * page_size);
    uint64_t sum = 0;
    for (size_t i = 0; i < size; i++)
        sum += data[i];
    /* 5 .. FUZZ_MAX_PAGES pages */
    uint64_t seg_size = init_memory_min_size() + (sum % (FUZZ_MAX_PAGES - 4)) * page_size;
    void *p = seg.base();
    if (init_memory(p, seg_size, false) != 0)
        fuzz_fail("init_memory failed");
    std::vector<uint64_t> fresh = dict_alloc_usage(p);

    int64_t loaded = load_data(p, path);
    dict_counts counts;
    std::string err = dict_check(p, &counts);
    if (!err.empty())
        fuzz_fail(err);
    if (loaded >= 0 && (size_t)loaded != counts.entries)
        fuzz_fail("load count differs from the entries in the tree");
    if (counts.prefixes != distinct_prefixes(p))
        fuzz_fail("trie prefixes do not match the address entries");

    if (rbtree_purge(p) != 0)
        fuzz_fail("purge failed");
    if (dict_tree(p)->root_off != dict_tree(p)->nil_off || !dict_tries_empty(p))
        fuzz_fail("purge left entries behind");
    if (dict_alloc_usage(p) != fresh)
        fuzz_fail("segment memory leaked");
    return 0;
}
