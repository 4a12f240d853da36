/*
 * The socket protocol against the real daemon (-D), checked through the
 * answers, the log and the shared segment itself.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "shm_sha1.h"
#include "shm_util.h"
#include "stowd_harness.h"

using namespace stowd_test;

namespace {

// SHM_SHA1_DIGEST_LEN digest bytes become twice as many hex characters. The buffer has no
// terminator, so the string is built with an explicit length.
std::string sha1_hex(const std::string &text)
{
    shm_sha1_ctx ctx;
    uint8_t digest[SHM_SHA1_DIGEST_LEN];
    shm_sha1_init(&ctx);
    shm_sha1_update(&ctx, text.data(), text.size());
    shm_sha1_final(&ctx, digest);
    char hex[2 * SHM_SHA1_DIGEST_LEN];
    shm_hex_dump(hex, digest, sizeof(digest));
    return std::string(hex, sizeof(hex));
}

// Each test gets a fresh -D daemon and a pointer to its attached segment, so tests read stored
// entries without going through the socket.
class StowdProtocol : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(d.start()) << read_file(d.out) << d.log_text();
        seg = d.segment();
        ASSERT_NE(seg, nullptr);
    }
    // Returns nullopt only when the key is absent, which lets tests tell a missing key from one
    // stored with an empty value.
    std::optional<std::string> value_of(const std::string &key)
    {
        auto e = lookup(seg, key);
        return e ? std::optional<std::string>(e->value) : std::nullopt;
    }
    stowd_daemon d;
    void *seg = nullptr;
};

TEST_F(StowdProtocol, BatchCountsEveryOutcome)
{
    // Eight actions, five counted: the first ADD, both SETs, the GET of k and the DEL of n. An
    // existing key, a missing GET and a missing DEL count nothing.
    auto a = d.batch({
        {A_ADD, "k", 0, "v1"},       /* affected */
        {A_ADD, "k", 0, "v0"},       /* unaffected: exists */
        {A_SET, "k", 0, "v2"},       /* affected: updated */
        {A_SET, "n", 0, "new"},      /* affected: added */
        {A_GET, "k"},                /* affected: found */
        {A_GET, "missing"},          /* unaffected */
        {A_DEL, "missing"},          /* unaffected */
        {A_DEL, "n"},                /* affected */
    });
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->success);
    EXPECT_EQ(a->message, affected(5));
    // Plain key actions leave info, hashsum and payload unset in the answer.
    EXPECT_FALSE(a->has_info);
    EXPECT_FALSE(a->hashsum);
    EXPECT_FALSE(a->has_payload);
    EXPECT_EQ(value_of("k"), "v2");
    EXPECT_EQ(value_of("n"), std::nullopt);
    for (const char *line : {"[INFO]: Key k successfully added",
                             "[WARN]: Could not add key k because key exists",
                             "[INFO]: Key k successfully updated", "[INFO]: Key n successfully added",
                             "[INFO]: Key k successfully found", "[INFO]: Key missing is missing",
                             "[INFO]: Missing Key missing was not deleted but it is OK",
                             "[INFO]: Key n successfully deleted"})
        EXPECT_TRUE(d.log_has(line)) << line;
}

TEST_F(StowdProtocol, KeyTypesWithAndWithoutKtype)
{
    struct step {
        const char *name;
        std::vector<request> batch;
        std::optional<std::string> message;   /* nullopt: success false */
        std::function<void()> check;
    };
    // The steps share one daemon and run in order. Later steps rely on earlier ones, for example
    // the SET that replaces the network the first ADD made.
    std::vector<step> steps = {
        {"ADD address", {{A_ADD, "192.0.2.0/24", K_IPADDR, "blacklisted", 4000000000u}}, affected(1),
         [&] {
             EXPECT_TRUE(address_listed(seg, "192.0.2.77"));
             auto e = lookup(seg, "192.0.2.0/24");
             ASSERT_TRUE(e);
             EXPECT_TRUE(e->is_address);
             EXPECT_EQ(e->expires, 4000000000u);
             EXPECT_TRUE(d.log_has("Address 192.0.2.0/24 successfully added"));
         }},
        {"GET address in the network", {{A_GET, "192.0.2.5", K_IPADDR}}, affected(1), [] {}},
        {"GET the same text as a string key", {{A_GET, "192.0.2.5", K_STRING}}, affected(0),
         [&] { EXPECT_TRUE(d.log_has("Key 192.0.2.5 is missing")); }},
        {"ADD network text without ktype is a string", {{A_ADD, "198.51.100.0/24", 0, "x"}}, affected(1),
         [&] {
             // Without ktype, network text is stored as a string key and no address inside it
             // matches.
             auto e = lookup(seg, "198.51.100.0/24");
             ASSERT_TRUE(e);
             EXPECT_FALSE(e->is_address);
             EXPECT_FALSE(address_listed(seg, "198.51.100.1"));
         }},
        {"SET address replaces", {{A_SET, "192.0.2.0/24", K_IPADDR, "allowed"}}, affected(1),
         [&] {
             EXPECT_EQ(value_of("192.0.2.0/24"), "allowed");
             // A SET without an expiry value stores 0, replacing the 4000000000 the ADD gave.
             EXPECT_EQ(lookup(seg, "192.0.2.0/24")->expires, 0u);
             EXPECT_TRUE(d.log_has("Address 192.0.2.0/24 successfully updated"));
         }},
        {"SET new IPv6 network", {{A_SET, "2001:db8::/32", K_IPADDR, "v6"}}, affected(1),
         [&] { EXPECT_TRUE(address_listed(seg, "2001:db8:1::5")); }},
        {"ADD address that does not parse", {{A_ADD, "not-an-ip", K_IPADDR, "v"}}, std::nullopt,
         [&] { EXPECT_FALSE(lookup(seg, "not-an-ip")); }},
        {"DEL address", {{A_DEL, "192.0.2.0/24", K_IPADDR}}, affected(1),
         [&] {
             EXPECT_FALSE(address_listed(seg, "192.0.2.77"));
             EXPECT_TRUE(d.log_has("Address 192.0.2.0/24 successfully deleted"));
         }},
        {"DEL missing address", {{A_DEL, "203.0.113.0/24", K_IPADDR}}, affected(0),
         [&] { EXPECT_TRUE(d.log_has("Missing Address 203.0.113.0/24 was not deleted but it is OK")); }},
        {"ADD, GET, SET without key act on the empty key",
         {{A_ADD, std::nullopt, 0, "e1"}, {A_GET}, {A_SET, std::nullopt, 0, "e2"}}, affected(3),
         [&] { EXPECT_EQ(value_of(""), "e2"); }},
        {"DEL without key deletes nothing", {{A_DEL}}, affected(0),
         [&] { EXPECT_EQ(value_of(""), "e2"); }},
        {"value absent stores the empty value", {{A_SET, "novalue", K_STRING}}, affected(1),
         [&] { EXPECT_EQ(value_of("novalue"), ""); }},
    };
    // A nullopt message means the batch must answer with success false and no message. Otherwise
    // success is true with that count.
    for (auto &s : steps) {
        SCOPED_TRACE(s.name);
        auto a = d.batch(s.batch);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->success, s.message.has_value());
        EXPECT_EQ(a->message, s.message);
        s.check();
    }
}

/* GET frames of missing keys that make the stream exactly `at` bytes long. */
void pad_with_gets(bytes &stream, size_t at, unsigned *count)
{
    while (stream.size() < at) {
        // The frame is 2 length bytes plus action tag and value, key tag and one length byte, then
        // the key itself.
        size_t room = at - stream.size();   /* a GET frame without ktype: 6 + key bytes */
        // Key lengths up to 120 keep the key's length in one byte, so frame size is exactly 6 +
        // key. When room is 128, a 120-byte key would leave 2 bytes, too few for any frame, so
        // room - 12 = 116 is used instead, leaving exactly 6 for a final empty-key GET.
        size_t key = room - 6 <= 120 ? room - 6 : (room - 12 < 120 ? room - 12 : 120);
        // Keys of 'p' only are missing in the fresh dictionary, so these GETs add nothing to the
        // affected count.
        append_frame(stream, encode_body(request{A_GET, std::string(key, 'p')}));
        (*count)++;
    }
}

TEST_F(StowdProtocol, FramesStraddlingTheReadBlock)
{
    /* the probe SET starts at `at`; 2046/2047 split its length or body off */
    for (size_t at : {2030u, 2040u, 2046u, 2047u, 2048u}) {
        SCOPED_TRACE(at);
        bytes stream;
        unsigned pads = 0;
        pad_with_gets(stream, at, &pads);
        // The padding must end exactly at `at`, or the probe would not sit where the block
        // boundary is meant to split it.
        ASSERT_EQ(stream.size(), at);
        std::string key = "probe-" + std::to_string(at);
        std::string value(300, 'v');   /* body longer than what is left of the block */
        append_frame(stream, encode_body(request{A_SET, key, K_STRING, value}));
        append_frame(stream, encode_body(request{A_SET, key + "-after", 0, "x"}));
        auto a = send_stream(d.sock, stream);
        ASSERT_TRUE(a);
        // Only the two SETs are counted; every padding GET misses.
        EXPECT_EQ(a->message, affected(2));
        EXPECT_EQ(value_of(key), value);
        EXPECT_EQ(value_of(key + "-after"), "x");
    }
    // No frame around the boundary may be misparsed into an undecodable body.
    EXPECT_FALSE(d.log_has("Could not process message"));
}

TEST_F(StowdProtocol, OddFramesAndEmptyBatch)
{
    bytes overlong{0x08, 0x01};   /* 2049: two bytes dropped, the next ones are a length */
    bytes tail = frames({{A_SET, "after-2049", 0, "x"}});
    overlong.insert(overlong.end(), tail.begin(), tail.end());
    auto a = send_stream(d.sock, overlong);
    ASSERT_TRUE(a);
    // After the two dropped bytes, the rest parses as one normal SET frame.
    EXPECT_EQ(a->message, affected(1));
    EXPECT_EQ(value_of("after-2049"), "x");
    EXPECT_FALSE(d.log_has("Could not process message"));

    bytes zero = frames({{A_SET, "before-zero", 0, "x"}});
    // A zero-length frame follows the first SET. The daemon logs it as skipped, and the SET after
    // it is not carried out, so only one action is counted.
    zero.push_back(0);
    zero.push_back(0);
    bytes more = frames({{A_SET, "after-zero", 0, "x"}});
    zero.insert(zero.end(), more.begin(), more.end());
    auto z = send_stream(d.sock, zero);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->message, affected(1));
    EXPECT_EQ(value_of("before-zero"), "x");
    EXPECT_EQ(value_of("after-zero"), std::nullopt);
    EXPECT_TRUE(d.log_has("[ERROR]: Could not process message. Skipped"));

    // An empty stream holds no actions, so the answer has nothing set and success is false.
    auto e = send_stream(d.sock, {});
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->success);
    EXPECT_FALSE(e->message);
    EXPECT_FALSE(e->has_info);
    EXPECT_FALSE(e->hashsum);
    EXPECT_FALSE(e->has_payload);
}

TEST_F(StowdProtocol, InfoAndHashDescribeTheWholeBatch)
{
    // A HASH of the empty dictionary is compared with a fixed digest and carries no info.
    auto empty = d.batch({{A_HASH}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->hashsum, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_FALSE(empty->has_info);
    auto before = d.batch({{A_INFO}});
    ASSERT_TRUE(before && before->has_info);
    // INFO alone changes nothing, so the count is 0 even though info is returned.
    EXPECT_EQ(before->message, affected(0));

    // Only the two ADDs are counted. The returned hash and info match the state after the whole
    // batch, not the point where the first INFO or HASH appeared.
    auto a = d.batch({{A_INFO}, {A_ADD, "a", 0, "1"}, {A_HASH}, {A_ADD, "b", 0, "2", 5},
                      {A_INFO}, {A_HASH}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->message, affected(2));
    // The hash covers the keys concatenated in tree order, here "b" then "a".
    EXPECT_EQ(a->hashsum, sha1_hex("ba"));   /* b comes first in tree order */
    ASSERT_TRUE(a->has_info);
    auto after = d.batch({{A_INFO}});
    ASSERT_TRUE(after && after->has_info);
    EXPECT_EQ(a->bytes_used, after->bytes_used);
    EXPECT_EQ(a->bytes_alloc, after->bytes_alloc);
    EXPECT_EQ(a->pages_free, after->pages_free);
    EXPECT_GT(a->bytes_used, before->bytes_used);
    EXPECT_EQ(a->bytes_total, 10485760);
    EXPECT_EQ(a->pages_total, before->pages_total);
}

TEST_F(StowdProtocol, LoadAndDumpWithAndWithoutPath)
{
    std::string other = d.dir + "/data/other.yaml";
    ASSERT_EQ(d.batch({{A_ADD, "a", 0, "1"}, {A_ADD, "10.0.0.0/8", K_IPADDR, "net"}})->message,
              affected(2));

    // A DUMP with a value writes to that path and one without writes to data_path. Each counts as
    // one action.
    auto dumped = d.batch({{A_DUMP, std::nullopt, 0, other}, {A_DUMP}});
    ASSERT_TRUE(dumped);
    EXPECT_EQ(dumped->message, affected(2));
    for (const std::string &file : {other, d.data}) {
        std::string text = read_file(file);
        EXPECT_NE(text.find("10.0.0.0/8:\n  value: net\n  expires: 0\n  is_address: true"),
                  std::string::npos) << file << ":\n" << text;
        EXPECT_NE(text.find("a:\n  value: 1\n"), std::string::npos) << file;
        EXPECT_TRUE(d.log_has("Dumped 2 entries to " + file));
    }

    /* LOAD empties the dictionary first, then reads the named file */
    ASSERT_EQ(d.batch({{A_SET, "only-in-memory", 0, "x"}})->message, affected(1));
    // A LOAD counts as one action, while the log reports how many entries the file held.
    auto loaded = d.batch({{A_LOAD, std::nullopt, 0, other}});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->message, affected(1));
    EXPECT_TRUE(d.log_has("Loaded 2 entries from " + other));
    EXPECT_EQ(value_of("a"), "1");
    EXPECT_TRUE(address_listed(seg, "10.1.2.3"));
    EXPECT_FALSE(lookup(seg, "only-in-memory"));

    // CLEAR removes both string and address entries and counts as one action.
    auto cleared = d.batch({{A_CLEAR}});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->message, affected(1));
    EXPECT_FALSE(lookup(seg, "a"));
    EXPECT_FALSE(address_listed(seg, "10.1.2.3"));

    // Without a value, LOAD reads data_path, which the earlier plain DUMP wrote.
    auto from_data = d.batch({{A_LOAD}});
    ASSERT_TRUE(from_data);
    EXPECT_EQ(from_data->message, affected(1));
    EXPECT_TRUE(d.log_has("Loaded 2 entries from " + d.data));
    EXPECT_EQ(value_of("a"), "1");

    // No action here is counted, so, as with an empty stream, the answer has success false and no
    // message.
    auto missing = d.batch({{A_LOAD, std::nullopt, 0, d.dir + "/nonexistent.yaml"}});
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->success);   /* not counted */
    EXPECT_FALSE(missing->message);
    EXPECT_FALSE(lookup(seg, "a"));   /* the purge ran before the open */
    EXPECT_TRUE(d.log_has("Could not open " + d.dir + "/nonexistent.yaml for reading"));
}

TEST_F(StowdProtocol, DumpKeepsTheSegmentReachableByItsKey)
{
    /* readers find the segment through ftok(data_path, 98): a dump of the
     * data file must not move that key away from the running daemon */
    ASSERT_EQ(d.segment_id(), d.started_segment());
    ASSERT_EQ(d.batch({{A_SET, "k", 0, "v"}, {A_DUMP}})->message, affected(2));
    // ftok depends on the file's inode and device. If a dump replaced the data file with a new
    // one, the path would give a different key.
    EXPECT_EQ(d.segment_id(), d.started_segment());
}

TEST_F(StowdProtocol, LockLeftByADeadWriterIsForcedFree)
{
    // Setting the writer bit mimics a writer that died holding the lock. The daemon must force it
    // free and retry the batch.
    shm_hdr(seg)->lock_word = RWLOCK_WRITER;
    auto a = d.batch({{A_ADD, "after-crash", 0, "x"}, {A_GET, "after-crash"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->message, affected(2));
    // The lock is forced free only once for the whole batch, and no action gives up.
    EXPECT_EQ(d.log_count("Forcibly removing all locks and repeating"), 1u);
    EXPECT_FALSE(d.log_has("Gave up"));
    // After the batch the lock word is back to fully released.
    EXPECT_EQ(shm_hdr(seg)->lock_word, 0u);
    EXPECT_EQ(value_of("after-crash"), "x");
}

}  // namespace
