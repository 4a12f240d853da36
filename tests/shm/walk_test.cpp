/*
 * Tree walks: the content hash, collection and cleaning of expired entries
 * (order, boundary, lock failure mid-list), and the purge of everything,
 * which must leave tree, tries and allocator as a fresh layout left them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "dict_support.h"
#include "log_capture.h"
#include "shm_rwlock.h"

namespace {

std::string hashsum(void *paddr)
{
    // The digest is built from the full SHM_HASHSUM_LEN buffer, so the comparison does not depend
    // on a terminating zero byte.
    char out[SHM_HASHSUM_LEN];
    EXPECT_EQ(rbtree_get_hashsum(paddr, out), 0);
    return std::string(out, sizeof(out));
}

size_t llist_size(shm_llist *l)
{
    // Counts pending pointers by summing each block's count from head through the older links; the
    // cursor is not consulted.
    size_t n = 0;
    for (shm_llist_block *b = l->head; b; b = b->older)
        n += b->count;
    return n;
}

TEST(Hashsum, EmptyDictionary)
{
    dict_segment seg;
    EXPECT_EQ(hashsum(seg.base()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Hashsum, KeysInTreeOrderOnly)
{
    dict_segment seg;
    // Values and expiry times play no part in the digest, so the set_key that follows, which
    // changes a's value and expiry, must leave it unchanged.
    ASSERT_EQ(add_key(seg.base(), "a", 1, "value one", 9, 0), 0);
    ASSERT_EQ(add_key(seg.base(), "b", 1, "", 0, 4000000000u), 0);
    /* b (crc 0x71BEEFF9) comes before a (0xE8B7BE43): SHA-1 of "ba" */
    EXPECT_EQ(hashsum(seg.base()), "6c0596b8ac609191181a90517d51c0b486f23799");
    ASSERT_EQ(set_key(seg.base(), "a", 1, "other", 5, 99), 0);
    EXPECT_EQ(hashsum(seg.base()), "6c0596b8ac609191181a90517d51c0b486f23799");
}

TEST(Hashsum, IndependentOfInsertionOrderAndKind)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 300; i++)
        keys.push_back(i % 3 ? "key-" + std::to_string(i) : "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
    dict_segment one, two;
    for (const auto &k : keys)
        ASSERT_EQ(k[0] == '1' ? add_ipaddr(one.base(), k.data(), k.size(), "v", 1, 0)
                              : add_key(one.base(), k.data(), k.size(), "v", 1, 0),
                  0);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    for (const auto &k : keys)   /* all as strings, other values */
        ASSERT_EQ(add_key(two.base(), k.data(), k.size(), "w", 1, 5), 0);
    // Equal digests show the hash depends only on the set of keys; deleting a single key must
    // change it.
    EXPECT_EQ(hashsum(one.base()), hashsum(two.base()));
    ASSERT_EQ(delete_key(two.base(), keys[0].data(), keys[0].size()), 0);
    EXPECT_NE(hashsum(one.base()), hashsum(two.base()));
}

TEST(Hashsum, LockFailure)
{
    dict_segment seg;
    log_capture log;
    char out[SHM_HASHSUM_LEN];
    // The writer value in the lock word makes the read lock fail, so the hash returns -3 and logs.
    // The word is reset before the segment is torn down.
    seg.hdr()->lock_word = RWLOCK_WRITER;
    EXPECT_EQ(rbtree_get_hashsum(seg.base(), out), -3);
    seg.hdr()->lock_word = 0;
    EXPECT_TRUE(log.contains("[ERROR]: rbtree_get_hashsum: could not get read lock"));
}

TEST(Expiry, CollectWalkBoundary)
{
    dict_segment seg;
    // Only a nonzero expiry strictly before now is collected. An expiry equal to now, later than
    // now, or 0 (never) keeps the entry.
    const uint64_t now = 1700000000;
    struct {
        const char *key;
        uint64_t expires;
        bool collected;
    } cases[] = {
        {"never", 0, false},   {"this-second", now, false}, {"one-before", now - 1, true},
        {"long-ago", 1, true}, {"later", now + 1, false},   {"max", UINT64_MAX, false},
    };
    for (const auto &c : cases)
        ASSERT_EQ(add_key(seg.base(), c.key, strlen(c.key), "v", 1, c.expires), 0);
    shm_llist list = {nullptr, nullptr};
    inorder_clean_walk(seg.base(), &list, now);
    std::vector<std::string> got;
    for (void *n; (n = shm_llist_fetch(&list)) != nullptr;)
        got.push_back(entry_key(static_cast<rbtree_node *>(n)));
    shm_llist_clear(&list);
    std::vector<std::string> want;
    for (const auto &c : cases)
        if (c.collected)
            want.push_back(c.key);
    // This test does not check collection order, so both lists are sorted before they are
    // compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST(Expiry, CleanRemovesInReverseTreeOrderOneLockEach)
{
    dict_segment seg;
    void *p = seg.base();
    // The three expired entries are a string, an IPv4 network and an IPv6 network, so cleaning
    // must also take the networks out of the address tries.
    uint64_t past = (uint64_t)time(nullptr) - 10, future = (uint64_t)time(nullptr) + 3600;
    ASSERT_EQ(add_key(p, "x", 1, "v", 1, past), 0);
    ASSERT_EQ(add_ipaddr(p, "192.0.2.0/24", 12, "v", 1, past), 0);
    ASSERT_EQ(add_ipaddr(p, "2001:db8::/64", 13, "v", 1, past), 0);
    ASSERT_EQ(add_key(p, "stays", 5, "v", 1, future), 0);
    ASSERT_EQ(add_key(p, "forever", 7, "v", 1, 0), 0);

    // Tree order is recorded before cleaning. Fetch returns the last pushed node first, so purge
    // log lines must appear in the reverse of this order.
    std::vector<std::string> expired_in_tree_order;
    for (rbtree_node *n : dict_entries(p))
        if (n->expires == past)
            expired_in_tree_order.push_back(entry_key(n));

    log_capture log;
    shm_llist list = {nullptr, nullptr};
    ASSERT_EQ(rbtree_collect(p, &list), 0);
    EXPECT_EQ(llist_size(&list), 3u);
    ASSERT_EQ(rbtree_clean(p, &list), 0);
    EXPECT_EQ(list.head, nullptr);

    std::string text = log.text();
    size_t at = 0;
    // Each search starts at the previous match, which forces the names to appear in reverse tree
    // order. The line count of 3 rules out any other output.
    for (auto it = expired_in_tree_order.rbegin(); it != expired_in_tree_order.rend(); ++it) {
        size_t found = text.find("[INFO]: Purging node '" + *it + "'", at);
        ASSERT_NE(found, std::string::npos) << *it << " in order in:\n" << text;
        at = found;
    }
    EXPECT_EQ(log.lines(), 3u);
    EXPECT_EQ(dict_snapshot_of(p).size(), 2u);
    // An address inside the removed /24 now gives -4, the tries hold nothing, and dict_check
    // reports no inconsistency.
    EXPECT_EQ(get_ipaddr(p, "192.0.2.1", 9), -4);
    EXPECT_TRUE(dict_tries_empty(p));
    EXPECT_EQ(dict_check(p), "");
}

TEST(Expiry, CleanStopsAtALockFailureAndKeepsTheRest)
{
    dict_segment seg;
    void *p = seg.base();
    for (const char *k : {"e1", "e2", "e3"})
        ASSERT_EQ(add_key(p, k, 2, "v", 1, 1), 0);
    shm_llist list = {nullptr, nullptr};
    ASSERT_EQ(rbtree_collect(p, &list), 0);
    log_capture log;
    seg.hdr()->lock_word = 1;   /* a reader that never leaves */
    // rbtree_clean takes the write lock for each entry separately. The first attempt fails, so it
    // returns -3 and removes none of the three entries.
    EXPECT_EQ(rbtree_clean(p, &list), -3);
    seg.hdr()->lock_word = 0;
    EXPECT_TRUE(log.contains("[ERROR]: rbtree_clean: could not get write lock"));
    EXPECT_EQ(dict_snapshot_of(p).size(), 3u);
    EXPECT_EQ(llist_size(&list), 2u);   /* the fetched entry is dropped from this pass */
    // A second pass works through the two pointers still listed. Only the entry that was fetched
    // when the lock failed remains in the tree.
    ASSERT_EQ(rbtree_clean(p, &list), 0);
    EXPECT_EQ(dict_snapshot_of(p).size(), 1u);
    shm_llist_clear(&list);
}

TEST(Expiry, CollectLockFailure)
{
    dict_segment seg;
    log_capture log;
    shm_llist list = {nullptr, nullptr};
    // Collecting needs only a read lock, so only a writer value in the lock word blocks it.
    seg.hdr()->lock_word = RWLOCK_WRITER;
    EXPECT_EQ(rbtree_collect(seg.base(), &list), -3);
    seg.hdr()->lock_word = 0;
    EXPECT_TRUE(log.contains("[ERROR]: rbtree_collect: could not get read lock"));
}

TEST(Purge, LeavesTreeTriesAndAllocatorAsFresh)
{
    dict_segment seg;
    void *p = seg.base();
    // Allocator usage is captured before any insert, so the purge can be checked to give back
    // every block it used.
    std::vector<uint64_t> fresh = dict_alloc_usage(p);
    std::mt19937 rng(11);
    /* enough entries for several list blocks and inflated trie nodes */
    for (int i = 0; i < 3000; i++) {
        std::string k = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
        ASSERT_EQ(add_ipaddr(p, k.data(), k.size(), "v", 1, 0), 0);
        std::string s = "string-" + std::to_string(rng());
        add_key(p, s.data(), s.size(), "value", 5, 0);
        std::string v6 = "2001:db8::" + std::to_string(i % 10000) + "/128";
        add_ipaddr(p, v6.data(), v6.size(), "v", 1, 0);
    }
    ASSERT_EQ(dict_check(p), "");
    log_capture log(L_INFO);
    // Counted before purging, because one INFO line is expected per removed entry.
    size_t entries = dict_entries(p).size();
    ASSERT_EQ(rbtree_purge(p), 0);
    // An empty tree has its root at the nil sentinel.
    EXPECT_EQ(dict_tree(p)->root_off, dict_tree(p)->nil_off);
    EXPECT_TRUE(dict_tries_empty(p));
    EXPECT_EQ(dict_alloc_usage(p), fresh);
    EXPECT_EQ(log.lines(), entries);
    EXPECT_TRUE(log.contains("[INFO]: Forcibly purging node '10.0.0.1'"));
}

TEST(Purge, AnAddressEntryThatCannotBeRemovedStays)
{
    dict_segment seg;
    void *p = seg.base();
    rbtree_node *n;
    // The flag passed here makes "abc" an address entry that purge cannot remove. Purge still
    // returns 0, logs an error for it, and removes the other entry.
    ASSERT_EQ(insert_key_locked(p, "abc", 3, "v", 1, 0, true, &n), 0);
    ASSERT_EQ(add_key(p, "fine", 4, "v", 1, 0), 0);
    log_capture log;
    EXPECT_EQ(rbtree_purge(p), 0);
    EXPECT_TRUE(log.contains("[ERROR]: Could not forcibly purge 'abc'"));
    EXPECT_EQ(dict_entries(p).size(), 1u);
    EXPECT_EQ(get_key(p, "abc", 3), 0);
}

TEST(Purge, LockFailures)
{
    dict_segment seg;
    ASSERT_EQ(add_key(seg.base(), "k", 1, "v", 1, 0), 0);
    struct {
        uint64_t word;
        const char *message;
    } cases[] = {{RWLOCK_WRITER, "[ERROR]: rbtree_purge: could not get read lock"},
                 {1, "[ERROR]: rbtree_purge: could not get write lock"}};
    for (const auto &c : cases) {
        log_capture log;
        seg.hdr()->lock_word = c.word;
        EXPECT_EQ(rbtree_purge(seg.base()), -3);
        seg.hdr()->lock_word = 0;
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_EQ(get_key(seg.base(), "k", 1), 0);
    }
}

}  // namespace
