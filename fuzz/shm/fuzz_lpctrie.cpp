/*
 * Both prefix tries driven by fuzz input, in a small segment so that the
 * allocator runs out on longer inputs (also in the middle of rebalancing).
 *
 * The input is a list of operations. Each starts with a byte: bit 0 picks
 * the trie (32 or 128 bits), bits 1-2 the operation (insert, insert,
 * delete, find), bit 5 whether the key is new (read from the input) or the
 * previous key with a few bits flipped, which keeps keys close together so
 * that nodes grow wide and shrink again. A prefix-length byte follows.
 *
 * After every operation, lookups near its key must agree with a brute-force
 * longest-prefix match over the stored prefixes; at the end every stored
 * prefix must be found, and deleting them all must leave two empty heads
 * and give every page back.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "shm_fixture.h"
#include "shm_lpctrie.h"

namespace {

using u128 = unsigned __int128;
constexpr uint64_t FUZZ_SEGMENT_SIZE = 64 * 1024;

[[noreturn]] void fuzz_fail(const char *what, unsigned width)
{
    fprintf(stderr, "lpctrie fuzz (%u bits): %s\n", width, what);
    abort();
}

class input {
  public:
    input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ >= end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    u128 bytes(unsigned n)
    {
        u128 v = 0;
        for (unsigned i = 0; i < n; i++)
            v = (v << 8) | byte();
        return v;
    }

  private:
    const uint8_t *p_, *end_;
};

template <typename K>
struct trie {
    static constexpr unsigned KL = sizeof(K) * 8;
    void *paddr;
    lpctrie_node<K> *head;
    trie(void *p, lpctrie_node<K> *h) : paddr(p), head(h) {}
    std::map<std::pair<K, unsigned>, uint64_t> model;
    unsigned per_len[KL + 1] = {};   /* stored prefixes by length */
    K prev = 0;

    static K mask_of(unsigned plen) { return plen == 0 ? 0 : (K)(~(K)0 << (KL - plen)); }

    int64_t insert(K key, unsigned plen, uint64_t entry)
    {
        if constexpr (KL == 32)
            return lpctrie32_insert(paddr, head, key, mask_of(plen), entry);
        else
            return lpctrie128_insert(paddr, head, (uint64_t)key, (uint64_t)(key >> 64),
                                     (uint64_t)mask_of(plen), (uint64_t)(mask_of(plen) >> 64), entry);
    }
    int64_t del(K key, unsigned plen)
    {
        if constexpr (KL == 32)
            return lpctrie32_delete(paddr, head, key, mask_of(plen));
        else
            return lpctrie128_delete(paddr, head, (uint64_t)key, (uint64_t)(key >> 64),
                                     (uint64_t)mask_of(plen), (uint64_t)(mask_of(plen) >> 64));
    }
    uint64_t find(K key) const
    {
        if constexpr (KL == 32)
            return lpctrie32_find(paddr, head, key);
        else
            return lpctrie128_find(paddr, head, (uint64_t)key, (uint64_t)(key >> 64));
    }
    uint64_t lpm(K key) const
    {
        for (int plen = KL; plen >= 0; plen--) {
            if (!per_len[plen])
                continue;
            auto it = model.find({key & mask_of((unsigned)plen), (unsigned)plen});
            if (it != model.end())
                return it->second;
        }
        return LPCTRIE_NONE;
    }
    void expect_lookup(K key) const
    {
        if (find(key) != lpm(key))
            fuzz_fail("find disagrees with the brute force", KL);
    }

    void run(uint8_t op, input &in, uint64_t entry)
    {
        K key;
        if (op & 0x20) {
            unsigned shift = in.byte() % KL;
            key = prev ^ (K)((K)(in.byte() & 0x1F) << shift);
        } else {
            key = (K)in.bytes(KL / 8);
        }
        prev = key;
        unsigned plen = in.byte() % (KL + 1);
        K net = key & mask_of(plen);

        switch ((op >> 1) & 3) {
        case 0:
        case 1: {
            int64_t rc = insert(net, plen, entry);
            if (rc == 0)
                per_len[plen] += model.insert_or_assign({net, plen}, entry).second;
            else if (rc != -1)
                fuzz_fail("insert result", KL);
            break;
        }
        case 2: {
            int64_t rc = del(net, plen);
            bool stored = model.erase({net, plen});
            if (rc != (stored ? 0 : -4))
                fuzz_fail("delete result", KL);
            per_len[plen] -= stored;
            break;
        }
        default:
            break;
        }
        expect_lookup(key);
        expect_lookup(net);
        expect_lookup(key ^ 1);
        expect_lookup(net | ~mask_of(plen));
        expect_lookup(net ^ ((K)1 << (KL - 1)));
    }

    void finish()
    {
        for (auto &[prefix, entry] : model) {
            expect_lookup(prefix.first);
            expect_lookup(prefix.first | ~mask_of(prefix.second));
        }
        for (auto &[prefix, entry] : model)
            if (del(prefix.first, prefix.second) != 0)
                fuzz_fail("stored prefix could not be deleted", KL);
        if (head->children_off[0] != LPCTRIE_NONE)
            fuzz_fail("trie not empty after deleting everything", KL);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    private_segment seg(FUZZ_SEGMENT_SIZE);
    trie<uint32_t> t4{seg.base(), lpctrie32_create(seg.base())};
    trie<u128> t6{seg.base(), lpctrie128_create(seg.base())};
    if (!t4.head || !t6.head)
        abort();
    uint64_t pages = seg.hdr()->free_page_count;

    input in(data, size);
    for (uint64_t entry = 1; !in.empty(); entry++) {
        uint8_t op = in.byte();
        if (op & 1)
            t6.run(op, in, entry);
        else
            t4.run(op, in, entry);
    }
    t4.finish();
    t6.finish();
    if (seg.hdr()->free_page_count != pages)
        fuzz_fail("pages not given back", 0);
    return 0;
}
