/*
 * Segment core against its natural peers, in one run:
 *  - slab_alloc_locked/slab_free_locked against glibc malloc/free, batches of
 *    1000 blocks of one size allocated and then freed;
 *  - rbtree_get over 100k keys against std::unordered_map::find.
 */
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "shm_fixture.h"
#include "shm_rbtree.h"

namespace {

// Every block of a batch is allocated before any is freed, so up to 1000 blocks are live at once;
// at 4096 bytes that is 4,096,000 bytes inside the 64 MiB segment.
constexpr int batch = 1000;
// Used only by main to build the ratio pair names, so it must list the same sizes as the Arg
// chains of BM_slab and BM_malloc; a name that matches no result is skipped silently.
const uint64_t sizes[] = {8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};

void BM_slab(benchmark::State &state)
{
    // The segment is created before the timed loop, so its setup is not counted, and each run of
    // the function starts from a fresh one.
    private_segment seg(64 << 20);
    uint64_t size = (uint64_t)state.range(0);
    std::vector<void *> blocks(batch);
    for (auto _ : state) {
        for (int i = 0; i < batch; i++)
            blocks[i] = slab_alloc_locked(seg.base(), size);
        // Keeps the stored pointers observable, so the allocate and free calls cannot be optimised
        // away.
        benchmark::DoNotOptimize(blocks.data());
        for (int i = 0; i < batch; i++)
            slab_free_locked(seg.base(), blocks[i]);
    }
    // One item is one block allocated and freed, so the rate compares block pairs per second
    // across both allocators.
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_malloc(benchmark::State &state)
{
    // Same batch shape as BM_slab, run on the heap whose trim and mmap thresholds main raises
    // before any benchmark runs.
    uint64_t size = (uint64_t)state.range(0);
    std::vector<void *> blocks(batch);
    for (auto _ : state) {
        for (int i = 0; i < batch; i++)
            blocks[i] = malloc(size);
        benchmark::DoNotOptimize(blocks.data());
        for (int i = 0; i < batch; i++)
            free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// The fixed seed 7 gives the tree and the hash map identical keys and query order, and the
// trailing index keeps all 100,000 keys distinct even when the random part repeats.
struct key_set {
    std::vector<std::string> keys;
    std::vector<uint32_t> order;   /* random query order */
    key_set()
    {
        std::mt19937_64 rng(7);
        for (int i = 0; i < 100000; i++)
            keys.push_back("host-" + std::to_string(rng() % 1000000000) + ".example." + std::to_string(i));
        // The 1<<20 indices are a power of two, so the lookup loops wrap with a mask; step
        // 1,048,576 reads order[0] again.
        for (int i = 0; i < 1 << 20; i++)
            order.push_back((uint32_t)(rng() % keys.size()));
    }
};
// Built on the first call and then shared, so neither lookup benchmark times the key generation.
const key_set &the_keys()
{
    static key_set k;
    return k;
}

void BM_rbtree_get(benchmark::State &state)
{
    const key_set &ks = the_keys();
    private_segment seg(64 << 20);
    void *base = seg.base();
    auto *holder = static_cast<tree_holder *>(slab_calloc_locked(base, sizeof(tree_holder)));
    void *nil = slab_calloc_locked(base, RBTREE_SENTINEL_SIZE);
    // Root and nil at the same offset mark an empty tree; the sentinel is zeroed by
    // slab_calloc_locked.
    holder->root_off = holder->nil_off = shm_off(base, nil);
    for (auto &k : ks.keys) {
        // Room for the key plus an 11-byte value; "blacklisted" is exactly 11 characters, copied
        // below without a terminator.
        auto *n = static_cast<rbtree_node *>(slab_calloc_locked(base, rbtree_entry_size(k.size(), 11)));
        n->hash = crc32_short(k.data(), k.size());
        n->key_len = (uint16_t)k.size();
        n->value_len = 11;
        memcpy(rbtree_key(n), k.data(), k.size());
        memcpy(rbtree_value(n), "blacklisted", 11);
        rbtree_insert(base, holder, n);
    }
    size_t i = 0;
    for (auto _ : state) {
        // The random order keeps lookups from following one cached path; the mask wraps i over the
        // 1<<20 indices.
        const std::string &k = ks.keys[ks.order[i++ & ((1 << 20) - 1)]];
        benchmark::DoNotOptimize(rbtree_get(base, holder, k.data(), k.size()));
    }
}

void BM_unordered_map_find(benchmark::State &state)
{
    const key_set &ks = the_keys();
    std::unordered_map<std::string, std::string> map;
    // The same keys and value text as the tree, so both sides store equal payloads.
    for (auto &k : ks.keys)
        map.emplace(k, "blacklisted");
    size_t i = 0;
    for (auto _ : state) {
        const std::string &k = ks.keys[ks.order[i++ & ((1 << 20) - 1)]];
        benchmark::DoNotOptimize(map.find(k));
    }
}

}  // namespace

// Runs are named like BM_slab/size:8, the form main rebuilds to pair each slab size with the
// malloc run of the same size.
BENCHMARK(BM_slab)->ArgName("size")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096);
BENCHMARK(BM_malloc)->ArgName("size")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096);
BENCHMARK(BM_rbtree_get);
BENCHMARK(BM_unordered_map_find);

int main(int argc, char **argv)
{
    shm_test_process_init();
    /* The segment never gives memory back; keep glibc from trimming its heap
     * after every batch too, or malloc would pay for sbrk and page faults. */
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    // Requests below 64 MiB are served from the heap rather than by mmap; every benchmarked size
    // is at most 4096 bytes.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (uint64_t s : sizes)
        pairs.push_back({"BM_slab/size:" + std::to_string(s), "BM_malloc/size:" + std::to_string(s)});
    pairs.push_back({"BM_rbtree_get", "BM_unordered_map_find"});
    // The ratios are printed after every benchmark has run, as peer time over ours.
    return bench_main_with_ratios(argc, argv, pairs);
}
