/*
 * Dictionary operations: result codes, the shared key namespace, address
 * entries and their trie prefixes (shared prefixes, removal through every
 * path), lock failures with their messages, allocation failures that must
 * leave the dictionary as it was, statistics, and the segment layout.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "dict_support.h"
#include "log_capture.h"
#include "shm_rwlock.h"

namespace {

class Dict : public ::testing::Test {
  protected:
    void *p() const { return seg_.base(); }
    // Any text returned by dict_check fails the test after its body has run, so every test must
    // leave the tree and tries consistent with each other.
    void TearDown() override { EXPECT_EQ(dict_check(p()), ""); }

    /* the entry that the IPv4 trie finds for a dotted quad, or null */
    rbtree_node *trie4_entry(const char *addr)
    {
        uint32_t key = ntohl(shm_inet_addr(addr, strlen(addr)));
        // The trie returns an offset from the segment base, or LPCTRIE_NONE, and _lfof_ turns the
        // offset back into a pointer into the segment.
        uint64_t off = lpctrie32_find(p(), lpctrie32_root(p()), key);
        return off == LPCTRIE_NONE ? nullptr : static_cast<rbtree_node *>(_lfof_(p(), off));
    }

    // Lengths come from the std::string, so no terminator is needed. An expiry of 0 is the value
    // the snapshots later report for entries added without one.
    int64_t add(const std::string &k, const std::string &v, uint64_t exp = 0)
    {
        return add_key(p(), k.data(), k.size(), v.data(), v.size(), exp);
    }
    // The value defaults to "x" because the address tests only look at keys and prefixes.
    int64_t add_ip(const std::string &k, const std::string &v = "x", uint64_t exp = 0)
    {
        return add_ipaddr(p(), k.data(), k.size(), v.data(), v.size(), exp);
    }
    int64_t get(const std::string &k) { return get_key(p(), k.data(), k.size()); }
    int64_t get_ip(const std::string &k) { return get_ipaddr(p(), k.data(), k.size()); }
    int64_t del_ip(const std::string &k) { return delete_ipaddr(p(), k.data(), k.size()); }

    dict_segment seg_;
    log_capture log_;
};

// Return convention checked here: 0 means found or stored, -4 means absent or already present, and
// -1 (in later tests) means the input was refused.
TEST_F(Dict, StringKeyResults)
{
    EXPECT_EQ(add("a", "1"), 0);
    EXPECT_EQ(get("a"), 0);
    EXPECT_EQ(get("b"), -4);

    // A second add of the same key is refused, and the stored value stays "1".
    EXPECT_EQ(add("a", "2"), -4);
    EXPECT_TRUE(log_.contains("[WARN]: Could not add key a because key exists"));
    EXPECT_EQ(dict_snapshot_of(p())["a"].value, "1");

    /* set_key: -4 when it stored a new entry, 0 when it replaced one */
    EXPECT_EQ(set_key(p(), "b", 1, "new", 3, 0), -4);
    // A new entry made by set_key has expiry 0 and is not marked as an address.
    EXPECT_EQ(dict_snapshot_of(p())["b"], (dict_entry{"new", 0, false}));
    // Replacing an entry with a longer value and an expiry updates both fields, and the entry
    // count stays at two.
    EXPECT_EQ(set_key(p(), "b", 1, "longer value", 12, 1234), 0);
    EXPECT_EQ(dict_snapshot_of(p())["b"], (dict_entry{"longer value", 1234, false}));
    EXPECT_EQ(dict_snapshot_of(p()).size(), 2u);

    EXPECT_EQ(delete_key(p(), "a", 1), 0);
    EXPECT_EQ(get("a"), -4);
    // Deleting the same key a second time returns -4 and only logs at INFO level.
    EXPECT_EQ(delete_key(p(), "a", 1), -4);
    EXPECT_TRUE(log_.contains("[INFO]: No such node a. Skip deletion"));
    // A null key with length 0 is refused with -4 before any lookup.
    EXPECT_EQ(delete_key(p(), nullptr, 0), -4);
    EXPECT_TRUE(log_.contains("[WARN]: On deletion attempt get NULL key. Skipping..."));
}

TEST_F(Dict, EmptyKeyAndValueAreStored)
{
    // A zero-length key and a zero-length value are stored as a real entry under the empty key.
    EXPECT_EQ(add_key(p(), "", 0, "", 0, 0), 0);
    EXPECT_EQ(get_key(p(), "", 0), 0);
    EXPECT_EQ(dict_snapshot_of(p())[""], (dict_entry{"", 0, false}));
}

TEST_F(Dict, StringAndAddressKeysShareOneNamespace)
{
    // Both kinds of add check the one text key: an existing entry of either kind blocks the other,
    // and nothing new is stored.
    ASSERT_EQ(add_ip("192.0.2.0/24"), 0);
    ASSERT_EQ(add("plain", "v"), 0);
    EXPECT_EQ(add("192.0.2.0/24", "v"), -4);
    EXPECT_EQ(add_ip("plain"), -4);
    EXPECT_TRUE(log_.contains("Could not add key 192.0.2.0/24 because key exists"));
    EXPECT_TRUE(log_.contains("Could not add key plain because key exists"));
    EXPECT_EQ(dict_snapshot_of(p()).size(), 2u);
}

TEST_F(Dict, AddressKeyKeepsItsTextAndIndexesTheNetwork)
{
    ASSERT_EQ(add_ip("10.0.0.1/8", "blocked"), 0);
    EXPECT_EQ(get("10.0.0.1/8"), 0);
    EXPECT_EQ(get("10.0.0.0/8"), -4);
    EXPECT_EQ(get_ip("10.200.1.1"), 0);
    EXPECT_EQ(get_ip("11.0.0.1"), -4);
    rbtree_node *e = trie4_entry("10.200.1.1");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(entry_key(e), "10.0.0.1/8");
    EXPECT_EQ(e->is_address, 1);
}

TEST_F(Dict, GetIpaddrLooksUpTheNetworkAddressOnly)
{
    ASSERT_EQ(add_ip("10.0.0.0/24"), 0);
    EXPECT_EQ(get_ip("10.0.0.0/8"), 0);    /* its network address 10.0.0.0 is in the /24 */
    EXPECT_EQ(get_ip("10.0.1.0/24"), -4);
    ASSERT_EQ(add_ip("10.0.0.0/8"), 0);
    EXPECT_EQ(get_ip("10.1.2.0/24"), 0);
    // Text that does not parse gives -1, the empty string included.
    EXPECT_EQ(get_ip("not-an-ip"), -1);
    EXPECT_EQ(get_ip(""), -1);
}

TEST_F(Dict, Ipv6AndMappedAddressesUseTheWideTrie)
{
    ASSERT_EQ(add_ip("2001:db8::/32"), 0);
    ASSERT_EQ(add_ip("10.0.0.0/8"), 0);
    EXPECT_EQ(get_ip("2001:db8:1::5"), 0);
    EXPECT_EQ(get_ip("2001:db9::1"), -4);
    // A mapped address is looked up in the 128-bit trie, so the IPv4 prefix 10/8 cannot match it.
    EXPECT_EQ(get_ip("::ffff:10.0.0.1"), -4);   /* an IPv6 key: not matched by 10/8 */
    // The prefix /104 is 96 mapped-prefix bits plus 8 bits of the quad, so it covers
    // ::ffff:10.x.x.x.
    ASSERT_EQ(add_ip("::ffff:10.0.0.0/104"), 0);
    EXPECT_EQ(get_ip("::ffff:10.9.9.9"), 0);
    // The length 13 is the text length of "2001:db8::/32". Deleting the entry through delete_key
    // also removes its IPv6 prefix.
    EXPECT_EQ(delete_key(p(), "2001:db8::/32", 13), 0);
    EXPECT_EQ(get_ip("2001:db8:1::5"), -4);
}

TEST_F(Dict, SharedPrefixBelongsToTheLastStoredTextAndGoesWithEither)
{
    ASSERT_EQ(add_ip("10.0.0.1/8", "first"), 0);
    ASSERT_EQ(add_ip("10.0.0.0/8", "second"), 0);
    EXPECT_EQ(get("10.0.0.1/8"), 0);
    EXPECT_EQ(get("10.0.0.0/8"), 0);
    ASSERT_NE(trie4_entry("10.200.1.1"), nullptr);
    EXPECT_EQ(entry_key(trie4_entry("10.200.1.1")), "10.0.0.0/8");

    // Deleting the earlier text still clears the shared prefix, so the remaining entry is no
    // longer reachable by address.
    EXPECT_EQ(del_ip("10.0.0.1/8"), 0);
    EXPECT_EQ(get_ip("10.200.1.1"), -4);
    EXPECT_FALSE(log_.contains("is missing"));
    EXPECT_EQ(dict_check(p()), "");   /* no prefix names the removed entry */

    // The second delete finds no prefix left. It logs a warning, but it still removes the entry
    // and returns 0.
    EXPECT_EQ(del_ip("10.0.0.0/8"), 0);
    EXPECT_TRUE(
        log_.contains("[WARN]: CIDR value for '10.0.0.0/8' is missing: nothing to clear"));
    EXPECT_TRUE(dict_snapshot_of(p()).empty());
    EXPECT_TRUE(dict_tries_empty(p()));
}

TEST_F(Dict, EveryRemovalOfAnAddressEntryRemovesItsPrefix)
{
    // Each removal function has the same signature, so the same steps run once through delete_key
    // and once through delete_ipaddr.
    struct {
        const char *name;
        int64_t (*remove)(void *, const char *, size_t);
    } cases[] = {{"delete_key", delete_key}, {"delete_ipaddr", delete_ipaddr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The loop reuses one dictionary, so each pass must leave it empty, or the adds of the
        // next pass would return -4.
        ASSERT_EQ(add_ip("198.51.100.0/24"), 0);
        ASSERT_EQ(add_ip("2001:db8::1"), 0);
        // The lengths 15 and 11 are the exact text lengths of the two keys.
        EXPECT_EQ(c.remove(p(), "198.51.100.0/24", 15), 0);
        EXPECT_EQ(c.remove(p(), "2001:db8::1", 11), 0);
        EXPECT_EQ(get_ip("198.51.100.7"), -4);
        EXPECT_EQ(get_ip("2001:db8::1"), -4);
        EXPECT_TRUE(dict_tries_empty(p()));
        EXPECT_FALSE(log_.contains("is missing"));
    }
}

TEST_F(Dict, DeleteIpaddrResults)
{
    // The key lookup runs before any parsing, so an absent key gives -4 even when its text is not
    // an address.
    EXPECT_EQ(del_ip("not-an-ip"), -4);   /* absent comes before parsing */
    EXPECT_TRUE(log_.contains("[WARN]: Could not delete non-existent key not-an-ip"));
    ASSERT_EQ(add("not-an-ip", "v"), 0);
    // The entry exists but its text cannot be parsed, so -1 is returned and the entry stays.
    EXPECT_EQ(del_ip("not-an-ip"), -1);   /* present, but no address text: nothing removed */
    EXPECT_EQ(get("not-an-ip"), 0);
    // "/33" exceeds the IPv4 prefix range, so the add is refused with -1 and nothing is stored.
    EXPECT_EQ(add_ip("bad/33"), -1);
    EXPECT_EQ(get("bad/33"), -4);
}

TEST_F(Dict, DeleteIpaddrOfAStringEntryRemovesThePrefixItsTextDenotes)
{
    // A string entry whose text happens to parse as a CIDR is removed by delete_ipaddr. Since it
    // never had a prefix, only the "missing" warning is logged.
    ASSERT_EQ(add("10.0.0.0/8", "string entry"), 0);
    EXPECT_EQ(del_ip("10.0.0.0/8"), 0);
    EXPECT_EQ(get("10.0.0.0/8"), -4);
    EXPECT_TRUE(log_.contains("CIDR value for '10.0.0.0/8' is missing: nothing to clear"));
}

TEST_F(Dict, SetIpaddrStoresOrReplacesEntryAndPrefixTogether)
{
    // set_ipaddr follows set_key's convention: -4 when it stores a new entry, 0 when it replaces
    // one.
    EXPECT_EQ(set_ipaddr(p(), "192.0.2.0/24", 12, "a", 1, 0), -4);
    rbtree_node *first = trie4_entry("192.0.2.9");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(set_ipaddr(p(), "192.0.2.0/24", 12, "bb", 2, 77), 0);
    rbtree_node *second = trie4_entry("192.0.2.9");
    ASSERT_NE(second, nullptr);
    // After a replacement, the prefix must name the entry now found under the key, not the node
    // that was replaced.
    EXPECT_EQ(second, dict_find(p(), "192.0.2.0/24"));
    EXPECT_EQ(dict_snapshot_of(p())["192.0.2.0/24"], (dict_entry{"bb", 77, true}));
    // Unparsable text is refused with -1 before anything is stored.
    EXPECT_EQ(set_ipaddr(p(), "nonsense", 8, "v", 1, 0), -1);
    EXPECT_EQ(get("nonsense"), -4);
}

TEST_F(Dict, SetOverAnEntryOfTheOtherKind)
{
    ASSERT_EQ(add_ip("203.0.113.0/24"), 0);
    // Replacing an address entry with a string entry drops its prefix. Setting an address entry
    // again puts the prefix back.
    EXPECT_EQ(set_key(p(), "203.0.113.0/24", 14, "now a string", 12, 0), 0);
    EXPECT_EQ(get_ip("203.0.113.1"), -4);   /* its prefix went with the address entry */
    EXPECT_EQ(dict_snapshot_of(p())["203.0.113.0/24"], (dict_entry{"now a string", 0, false}));

    EXPECT_EQ(set_ipaddr(p(), "203.0.113.0/24", 14, "address again", 13, 0), 0);
    EXPECT_EQ(get_ip("203.0.113.1"), 0);
    EXPECT_TRUE(dict_snapshot_of(p())["203.0.113.0/24"].is_address);
}

TEST_F(Dict, ExpiredEntriesStayVisibleUntilPurged)
{
    // Expiry is a Unix time in seconds; 100 seconds in the past means already expired.
    uint64_t past = (uint64_t)time(nullptr) - 100;
    ASSERT_EQ(add("old", "v", past), 0);
    ASSERT_EQ(add_ip("192.0.2.1", "v", past), 0);
    // No lookup here filters or purges expired entries, and the stored expiry is kept exactly as
    // given.
    EXPECT_EQ(get("old"), 0);
    EXPECT_EQ(get_ip("192.0.2.1"), 0);
    EXPECT_EQ(dict_snapshot_of(p())["old"].expires, past);
}

TEST_F(Dict, KeyLongerThanTheEntryCanHoldIsRefused)
{
    // The boundary is 65535 bytes: that key length is stored, and one more byte is refused with -1
    // and a log line naming the size.
    std::string longest(65535, 'k'), too_long(65536, 'k');
    EXPECT_EQ(add(longest, "v"), 0);
    EXPECT_EQ(add(too_long, "v"), -1);
    EXPECT_EQ(set_key(p(), too_long.data(), too_long.size(), "v", 1, 0), -1);
    EXPECT_TRUE(log_.contains("Could not store key of 65536 bytes"));
    EXPECT_EQ(get(too_long), -4);
    EXPECT_EQ(get(longest), 0);
}

/* Every operation with the lock word held against it: -3, its own
 * message, and no change. */
TEST_F(Dict, LockFailuresReturnMinus3WithTheOperationsName)
{
    ASSERT_EQ(add("present", "v"), 0);
    ASSERT_EQ(add_ip("10.0.0.0/8"), 0);
    dict_snapshot before = dict_snapshot_of(p());
    shm_cidr cidr;
    // Parsed up front because _add_ipaddr takes both the text and a ready shm_cidr.
    ASSERT_EQ(dict_parse_cidr("10.1.0.0/16", 11, &cidr), 0);
    slab_stats st;

    struct op {
        const char *name;
        uint64_t word;   /* lock word to hold during the call */
        const char *message;
        std::function<int64_t()> call;
    };
    // RWLOCK_WRITER in the lock word makes a read lock fail. A count of 1 stands for one reader
    // and makes a write lock fail. Operations marked "/r" fail at their read lock and those marked
    // "/w" at their write lock.
    const uint64_t W = RWLOCK_WRITER, R = 1;
    std::vector<op> ops = {
        {"get_key", W, "get_key: could not get read lock", [&] { return get("present"); }},
        {"get_ipaddr", W, "get_ipaddr: could not get read lock", [&] { return get_ip("10.1.1.1"); }},
        {"add_key/r", W, "add_key: could not get read lock", [&] { return add("new", "v"); }},
        {"add_key/w", R, "add_key: could not get write lock", [&] { return add("new", "v"); }},
        {"add_ipaddr", W, "add_ipaddr: could not get read lock", [&] { return add_ip("10.2.0.0/16"); }},
        {"_add_ipaddr", R, "_add_ipaddr: could not get write lock",
         [&] { return add_ip("10.2.0.0/16"); }},
        {"_add_ipaddr direct", R, "_add_ipaddr: could not get write lock",
         [&] { return _add_ipaddr(p(), "10.1.0.0/16", 11, "v", 1, 0, &cidr); }},
        {"set_key/r", W, "set_key: could not get read lock",
         [&] { return set_key(p(), "present", 7, "x", 1, 0); }},
        {"set_key/w", R, "set_key: could not get write lock",
         [&] { return set_key(p(), "present", 7, "x", 1, 0); }},
        {"set_ipaddr/r", W, "set_ipaddr: could not get read lock",
         [&] { return set_ipaddr(p(), "10.0.0.0/8", 10, "x", 1, 0); }},
        {"set_ipaddr/w", R, "set_ipaddr: could not get write lock",
         [&] { return set_ipaddr(p(), "10.0.0.0/8", 10, "x", 1, 0); }},
        {"set_ipaddr/new", R, "_add_ipaddr: could not get write lock",
         [&] { return set_ipaddr(p(), "10.3.0.0/16", 11, "x", 1, 0); }},
        {"delete_key/r", W, "delete_key: could not get read lock",
         [&] { return delete_key(p(), "present", 7); }},
        {"delete_key/w", R, "delete_key: could not get write lock",
         [&] { return delete_key(p(), "present", 7); }},
        {"delete_ipaddr/r", W, "delete_ipaddr: could not get read lock",
         [&] { return del_ip("10.0.0.0/8"); }},
        {"delete_ipaddr/w", R, "delete_ipaddr: could not get write lock",
         [&] { return del_ip("10.0.0.0/8"); }},
        {"get_stat", W, "get_stat: could not get read lock", [&] { return get_stat(p(), &st); }},
    };
    // The "set_ipaddr/new" case shows that set_ipaddr hands a key that is not yet present to
    // _add_ipaddr, whose message is then the one logged.
    for (const op &o : ops) {
        SCOPED_TRACE(o.name);
        // A log capture per iteration keeps each message check to the current operation.
        log_capture log;
        seg_.hdr()->lock_word = o.word;
        EXPECT_EQ(o.call(), -3);
        // A failed attempt must leave the lock word as it found it, with no half-taken lock.
        EXPECT_EQ(seg_.hdr()->lock_word, o.word);
        // The lock word is cleared before the snapshot and before the next operation, so these
        // steps run unlocked.
        seg_.hdr()->lock_word = 0;
        EXPECT_TRUE(log.contains(std::string("[ERROR]: ") + o.message)) << log.text();
        EXPECT_EQ(dict_snapshot_of(p()), before);
    }
}

/* A segment with no free page left; only the chunks of partly used class
 * pages remain. */
class DictFull : public ::testing::Test {
  protected:
    void *p() const { return seg_.base(); }
    void exhaust_pages()
    {
        // Takes single pages until the allocator returns null, leaving only free chunks already
        // carved from class pages.
        while (slab_alloc_pages(p(), 1) != nullptr) {
        }
    }
    void exhaust_class(uint64_t size)
    {
        // Fills the given size class until it fails, so later allocations of that class have
        // nothing left.
        while (slab_alloc(p(), size) != nullptr) {
        }
    }
    // 64 pages of 4096 bytes, small enough to exhaust quickly. This fixture has no TearDown check,
    // so its tests call dict_check themselves.
    dict_segment seg_{64 * 4096};
    log_capture log_;
};

TEST_F(DictFull, EntryAllocationFailureChangesNothing)
{
    ASSERT_EQ(add_key(p(), "kept", 4, "v", 1, 0), 0);
    exhaust_pages();
    dict_snapshot before = dict_snapshot_of(p());
    std::string big(3000, 'v');   /* needs a whole page */
    // Both entry allocations fail, each with a warning naming its key. The snapshot is unchanged
    // and the tries are still empty, so no prefix was added before the entry allocation failed.
    EXPECT_EQ(add_key(p(), "big", 3, big.data(), big.size(), 0), -1);
    EXPECT_EQ(add_ipaddr(p(), "10.0.0.0/8", 10, big.data(), big.size(), 0), -1);
    EXPECT_TRUE(log_.contains("[WARN]: Could not allocate memory for big in rbtree"));
    EXPECT_TRUE(log_.contains("[WARN]: Could not allocate memory for 10.0.0.0/8 in rbtree"));
    EXPECT_EQ(dict_snapshot_of(p()), before);
    EXPECT_TRUE(dict_tries_empty(p()));

    /* set_key: the replaced entry is gone either way */
    EXPECT_EQ(set_key(p(), "kept", 4, big.data(), big.size(), 0), -1);
    EXPECT_EQ(get_key(p(), "kept", 4), -4);
    EXPECT_EQ(dict_check(p()), "");
}

TEST_F(DictFull, TriePrefixAllocationFailureRollsTheEntryBack)
{
    exhaust_pages();
    exhaust_class(32);   /* trie aliases and IPv4 leaves come from the 32-byte class */
    // Records how much each allocator class uses, so the rollback can be checked byte for byte.
    std::vector<uint64_t> usage = dict_alloc_usage(p());
    /* 57 + 10 + 61 = 128 bytes: the entry itself still fits */
    std::string value(61, 'v');
    // The entry itself is allocated, then the prefix allocation fails, and the entry is removed
    // again with its memory returned.
    EXPECT_EQ(add_ipaddr(p(), "10.0.0.0/8", 10, value.data(), value.size(), 0), -1);
    EXPECT_TRUE(log_.contains("[WARN]: Could not allocate memory for 10.0.0.0/8 in lpctrie"));
    EXPECT_EQ(get_key(p(), "10.0.0.0/8", 10), -4);
    EXPECT_EQ(dict_alloc_usage(p()), usage);
    // With the address flag set, load_key_locked takes the same path and rolls back the same way.
    EXPECT_EQ(load_key_locked(p(), "10.0.0.0/8", 10, value.data(), value.size(), 0, true), -1);
    EXPECT_EQ(get_key(p(), "10.0.0.0/8", 10), -4);
    EXPECT_EQ(dict_alloc_usage(p()), usage);
    EXPECT_EQ(dict_check(p()), "");
}

TEST_F(Dict, LoadKeyLocked)
{
    ASSERT_EQ(add("present", "old"), 0);
    // load_key_locked does not replace: an existing key gives -1 and keeps its old value.
    EXPECT_EQ(load_key_locked(p(), "present", 7, "new", 3, 0, false), -1);
    EXPECT_EQ(dict_snapshot_of(p())["present"].value, "old");
    // With the address flag set, text that does not parse is refused with -1 and nothing is
    // stored.
    EXPECT_EQ(load_key_locked(p(), "abc", 3, "v", 1, 0, true), -1);   /* no address text */
    EXPECT_EQ(get("abc"), -4);
    EXPECT_EQ(load_key_locked(p(), "192.0.2.0/24", 12, "v", 1, 5, true), 0);
    EXPECT_EQ(get_ip("192.0.2.200"), 0);
    EXPECT_EQ(load_key_locked(p(), "s", 1, "v", 1, 5, false), 0);
    EXPECT_EQ(dict_snapshot_of(p())["s"], (dict_entry{"v", 5, false}));
}

TEST_F(Dict, DeleteByNodeNeedsAParsableKey)
{
    rbtree_node *n;
    // insert_key_locked with the address flag set stores an address-marked entry whose text "abc"
    // cannot be parsed, giving a node that no removal by address can handle.
    ASSERT_EQ(insert_key_locked(p(), "abc", 3, "v", 1, 0, true, &n), 0);
    // The CIDR conversion fails, so the function returns -1 and the entry stays in the tree.
    EXPECT_EQ(delete_ipaddr_by_node_locked(p(), n), -1);
    EXPECT_TRUE(log_.contains("[ERROR]: Could not convert key to CIDR for 'abc'"));
    EXPECT_EQ(get("abc"), 0);
    EXPECT_EQ(delete_ipaddr_by_node_locked(p(), nullptr), -4);
    EXPECT_TRUE(log_.contains("[WARN]: Could not delete node by NULL pointer"));
    /* delete_key then reports that it could not remove the entry */
    EXPECT_EQ(delete_key(p(), "abc", 3), -1);
    EXPECT_EQ(get("abc"), 0);
    // Removes the node directly from the tree and frees it, so the TearDown consistency check
    // passes.
    rbtree_delete(p(), dict_tree(p()), n);
    slab_free(p(), n);
}

TEST_F(Dict, StatisticsFollowTheAllocator)
{
    slab_stats a, b;
    ASSERT_EQ(get_stat(p(), &a), 0);
    EXPECT_EQ(a.bytes_total, SHM_DEFAULT_SIZE);
    // pages_total counts only the pages after data_off, converted from bytes by page_shift.
    EXPECT_EQ(a.pages_total, (SHM_DEFAULT_SIZE - seg_.hdr()->data_off) >> page_shift);
    EXPECT_EQ(a.pages_free, seg_.hdr()->free_page_count);
    /* the four layout records: 16 + 64 + 32 + 80 -> chunks of 16, 64, 32, 128 */
    EXPECT_EQ(a.bytes_used, 16u + 64 + 32 + 128);

    std::string big(page_size, 'v');   /* 57 + 1 + page_size: a run of two pages */
    ASSERT_EQ(add("k", big), 0);
    ASSERT_EQ(get_stat(p(), &b), 0);
    EXPECT_EQ(b.pages_free, a.pages_free - 2);
    // A two-page run raises both the used and the allocated byte counts by exactly two pages.
    EXPECT_EQ(b.bytes_used - a.bytes_used, 2 * page_size);
    EXPECT_EQ(b.bytes_alloc - a.bytes_alloc, 2 * page_size);
}

TEST(InitMemory, LaysOutTreeAndTries)
{
    private_segment seg;
    // The segment is not initialised yet. A nonzero lock word shows that init_memory resets it.
    seg.hdr()->lock_word = 7;
    ASSERT_EQ(init_memory(seg.base(), SHM_DEFAULT_SIZE, false), 0);
    shm_header *h = seg.hdr();
    EXPECT_EQ(h->lock_word, 0u);
    tree_holder *holder = dict_tree(seg.base());
    // An empty tree has its root at the nil sentinel, which is black and has zero links and hash.
    EXPECT_EQ(holder->root_off, holder->nil_off);
    const rbtree_node *nil = static_cast<const rbtree_node *>(_lfof_(seg.base(), holder->nil_off));
    EXPECT_EQ(nil->color, RB_BLACK);
    EXPECT_EQ(nil->left_off | nil->right_off | nil->parent_off | nil->hash, 0u);
    EXPECT_TRUE(dict_tries_empty(seg.base()));
    // Each empty trie root has a pos equal to its key width: 32 bits for IPv4 and 128 for IPv6.
    EXPECT_EQ(lpctrie32_root(seg.base())->pos, 32);
    EXPECT_EQ(lpctrie128_root(seg.base())->pos, 128);
    // These exact offsets and the free page count hold only for 4096-byte pages.
    if (page_size == 4096) {
        EXPECT_EQ(h->tree_off, 0x10020u);
        EXPECT_EQ(holder->nil_off, 0x11000u);
        EXPECT_EQ(h->trie32_off, 0x12020u);
        EXPECT_EQ(h->trie128_off, 0x13000u);
        EXPECT_EQ(h->free_page_count, 2540u);
    }
}

TEST(InitMemory, RestartKeepsEntriesAndClearsTheLock)
{
    dict_segment seg;
    ASSERT_EQ(add_key(seg.base(), "k", 1, "v", 1, 0), 0);
    seg.hdr()->lock_word = RWLOCK_WRITER;   /* left by a worker that died */
    // With the restart flag true, init_memory keeps existing entries but clears the lock word.
    EXPECT_EQ(init_memory(seg.base(), SHM_DEFAULT_SIZE, true), 0);
    EXPECT_EQ(seg.hdr()->lock_word, 0u);
    EXPECT_EQ(get_key(seg.base(), "k", 1), 0);
}

TEST(InitMemory, SegmentSizeLimits)
{
    log_capture log;
    dict_segment smallest(init_memory_min_size());
    EXPECT_EQ(smallest.init_result(), 0);
    EXPECT_EQ(add_key(smallest.base(), "k", 1, "v", 1, 0), 0);
    // One page below the minimum is refused with -1 and a log line.
    dict_segment too_small(init_memory_min_size() - page_size);
    EXPECT_EQ(too_small.init_result(), -1);
    EXPECT_TRUE(log.contains("is too small for the dictionary"));
}

}  // namespace
