/*
 * The tool's command line and its requests to the daemon, seen from a
 * fake daemon socket that records the bytes and answers with canned
 * frames. A segment laid out here stands for the daemon's.
 */
#include <gtest/gtest.h>

#include "harness.h"

using namespace probe_test;

namespace {

// The data, socket and size options point at the dictionary's paths. The socket path sits at index
// 4, which daemon_not_running relies on when it replaces it.
std::vector<std::string> base_args(const dictionary &d)
{
    return {STOWPROBE_PATH, "-d", d.data_path(), "-s", d.socket_path(), "-S",
            std::to_string(SEGMENT_SIZE)};
}

// Action options are appended after the common ones.
run_result run_with(const dictionary &d, const std::vector<std::string> &extra)
{
    std::vector<std::string> args = base_args(d);
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(args);
}

/* The single request frame of one recorded connection, decoded. */
struct decoded_request {
    // msg stays null unless the stream is exactly one frame that unpacks; the tests assert it is
    // non-null before reading fields.
    SharedDict__SendInfo *msg = nullptr;
    explicit decoded_request(const std::string &stream)
    {
        if (stream.size() < 2)
            return;
        size_t len = ((uint8_t)stream[0] << 8) | (uint8_t)stream[1];
        // Requiring the exact length means trailing bytes or a second request on the connection
        // leave msg null, so each test also proves only one frame was sent.
        if (stream.size() != len + 2)
            return;
        msg = shared_dict__send_info__unpack(nullptr, len,
                                             reinterpret_cast<const uint8_t *>(stream.data() + 2));
    }
    // Frees only what unpack allocated; a null msg is skipped.
    ~decoded_request()
    {
        if (msg)
            shared_dict__send_info__free_unpacked(msg, nullptr);
    }
};

// Canned answer frame for tests that only inspect the recorded request.
const std::string one_affected = frame_of(packed_answer(true, "1 affected entries"));

} // namespace

// Every missing option is reported in one run, in the order -d, -s, -S. A size of 0 counts as
// missing.
TEST(options, missing_required_options_are_named_in_order)
{
    run_result none = run_program({STOWPROBE_PATH, "-k", "x"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "A data path is expected! (-d option)\n"
                        "A socket path is expected! (-s option)\n"
                        "A size is expected to be set! (-S option)\n");
    run_result no_size = run_program({STOWPROBE_PATH, "-d", "/tmp", "-s", "/tmp/s", "-S", "0"});
    EXPECT_EQ(no_size.status, 1);
    EXPECT_EQ(no_size.err, "A size is expected to be set! (-S option)\n");
    run_result no_socket = run_program({STOWPROBE_PATH, "-d", "/tmp", "-S", "100"});
    EXPECT_EQ(no_socket.err, "A socket path is expected! (-s option)\n");
}

// The data path has no key file, so an error from attaching would differ. The exclusivity message
// therefore proves the check comes first, and the empty stdout shows nothing was printed before
// it.
TEST(options, two_changes_are_rejected_before_attaching)
{
    for (auto pair : {std::pair{"-i", "-p"}, {"-p", "-c"}, {"-i", "-c"}}) {
        /* The data path has no segment: attaching would fail differently. */
        run_result r = run_program({STOWPROBE_PATH, "-d", "/nonexistent/data", "-s", "/tmp/s",
                                    "-S", "100", "-k", "x", pair.first, pair.second});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Only one of the options -i, -p and -c can be given\n");
        EXPECT_EQ(r.out, "");
    }
}

// Usage errors go to stderr with the help on stdout and status 1. Only -h prints the help with
// status 0, 18 lines long.
TEST(options, unknown_option_and_missing_argument_print_help)
{
    run_result unknown = run_program({STOWPROBE_PATH, "-x"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("invalid option -- 'x'"), std::string::npos) << unknown.err;
    EXPECT_EQ(unknown.out.substr(0, 8), "\nUsage: ");
    EXPECT_NE(unknown.out.find("-h : Show this help and exit\n"), std::string::npos);

    run_result missing = run_program({STOWPROBE_PATH, "-d"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("option requires an argument -- 'd'"), std::string::npos);

    run_result help = run_program({STOWPROBE_PATH, "-h"});
    EXPECT_EQ(help.status, 0);
    std::string expected = std::string("\nUsage: ") + STOWPROBE_PATH +
                           " <OPTIONS>\n-------------------------\n-d : Path to data file.\n";
    EXPECT_EQ(help.out.substr(0, expected.size()), expected);
    EXPECT_EQ(split_lines(help.out).size(), 18u);
}

TEST(options, key_is_required)
{
    run_result r = run_program({STOWPROBE_PATH, "-d", "/tmp", "-s", "/tmp/s", "-S", "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "A key is expected! (-k option)\n");
}

// Two distinct attach failures: an existing data file with no segment fails at shmget, while a
// missing file fails earlier when deriving the key.
TEST(options, no_segment)
{
    temp_dir dir;
    std::string data = fresh_data_file(dir);
    run_result r = run_program({STOWPROBE_PATH, "-d", data, "-s", dir.file("s"), "-S", "4096",
                                "-k", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[ERROR]: Could not get shared memory: No such file or directory\n"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[ERROR]: Could not have attached memory\n"), std::string::npos);

    run_result nofile = run_program({STOWPROBE_PATH, "-d", dir.file("missing"), "-s",
                                     dir.file("s"), "-S", "4096", "-k", "x"});
    EXPECT_EQ(nofile.status, 1);
    EXPECT_NE(nofile.err.find("Could not get key for " + dir.file("missing") +
                              ": No such file or directory"),
              std::string::npos) << nofile.err;
}

// The expiry sent is absolute: the current time plus the -e seconds. Sampling the clock before and
// after the run tolerates a second boundary; with before 1000 and after 1001, expires must lie in
// 1060..1061.
TEST(control, insert_sends_set_with_expiry)
{
    segment_dictionary d(one_affected);
    ASSERT_TRUE(d.ok());
    uint32_t before = (uint32_t)time(nullptr);
    run_result r = run_with(d, {"-A", "-i", "-k", "192.0.2.1", "-v", "blacklisted", "-e", "60"});
    uint32_t after = (uint32_t)time(nullptr);
    // Only the output before the "* Performing" line is compared.
    EXPECT_EQ(r.out.substr(0, r.out.find("* Performing")),
              "* Inserting address to shared memory\n"
              "\nSuccess:    true\nMessage: 1 affected entries\n\n");
    std::vector<std::string> reqs = d.daemon().requests();
    ASSERT_EQ(reqs.size(), 1u);
    decoded_request q(reqs[0]);
    ASSERT_NE(q.msg, nullptr);
    EXPECT_EQ(q.msg->action, SHARED_DICT__SEND_INFO__ACTION__SET);
    EXPECT_STREQ(q.msg->key, "192.0.2.1");
    EXPECT_TRUE(q.msg->has_ktype);
    EXPECT_EQ(q.msg->ktype, SHARED_DICT__SEND_INFO__KEY_TYPE__IPADDR);
    EXPECT_STREQ(q.msg->value, "blacklisted");
    EXPECT_TRUE(q.msg->has_expires);
    EXPECT_GE(q.msg->expires, before + 60);
    EXPECT_LE(q.msg->expires, after + 60);
}

// Without -e an insert still sends expires 0, and without -v it sends an empty value. Removal
// sends neither, and -c sends CLEAR with no key or type even though -k is given.
TEST(control, request_table)
{
    struct {
        std::vector<std::string> args;
        SharedDict__SendInfo__Action action;
        const char *key;
        bool has_ktype;
        int ktype;
        const char *value;
        bool has_expires;
    } cases[] = {
        {{"-i", "-k", "name"}, SHARED_DICT__SEND_INFO__ACTION__SET, "name", true, 1, "", true},
        {{"-i", "-k", "name", "-v", "v"}, SHARED_DICT__SEND_INFO__ACTION__SET, "name", true, 1, "v", true},
        {{"-p", "-k", "name"}, SHARED_DICT__SEND_INFO__ACTION__DEL, "name", true, 1, nullptr, false},
        {{"-A", "-p", "-k", "10.0.0.0/8"}, SHARED_DICT__SEND_INFO__ACTION__DEL, "10.0.0.0/8", true, 2, nullptr, false},
        {{"-A", "-c", "-k", "10.0.0.1"}, SHARED_DICT__SEND_INFO__ACTION__CLEAR, nullptr, false, 0, nullptr, false},
    };
    for (auto &c : cases) {
        segment_dictionary d(one_affected);
        ASSERT_TRUE(d.ok());
        run_with(d, c.args);
        std::vector<std::string> reqs = d.daemon().requests();
        ASSERT_EQ(reqs.size(), 1u) << c.args[0];
        decoded_request q(reqs[0]);
        ASSERT_NE(q.msg, nullptr);
        // Names the failing case by its first and last argument.
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 1]);
        EXPECT_EQ(q.msg->action, c.action);
        EXPECT_STREQ(q.msg->key, c.key);
        EXPECT_EQ((bool)q.msg->has_ktype, c.has_ktype);
        if (c.has_ktype) {
            EXPECT_EQ((int)q.msg->ktype, c.ktype);
        }
        EXPECT_STREQ(q.msg->value, c.value);
        EXPECT_EQ((bool)q.msg->has_expires, c.has_expires);
        if (c.has_expires) {
            EXPECT_EQ(q.msg->expires, 0u); /* no -e: never expires */
        }
    }
}

// All five counters and the hash are printed, in that order, after the message.
TEST(control, answer_with_statistics_and_hash)
{
    SharedDict__InfoData info = SHARED_DICT__INFO_DATA__INIT;
    info.pages_total = 2544;
    info.pages_free = 2500;
    info.bytes_total = 10420224;
    info.bytes_alloc = 4096;
    info.bytes_used = 321;
    std::string hash(40, 'a');
    segment_dictionary d(frame_of(packed_answer(true, "2 affected entries", &info, hash.c_str())));
    ASSERT_TRUE(d.ok());
    run_result r = run_with(d, {"-c", "-k", "x"});
    EXPECT_EQ(r.out.substr(0, r.out.find("\r")),
              "* Purging everything from shared memory\n"
              "\nSuccess:    true\nMessage: 2 affected entries\n"
              "Pages total: 2544\nPages free: 2500\nBytes total: 10420224\n"
              "Bytes allocated: 4096\nBytes used: 321\nSHA1 hashsum: " + hash + "\n\n");
}

// Three frames are placed so that the second frame's two length bytes straddle the 1024-byte read
// block, followed by a frame longer than the 1024-byte buffer. Each frame must still parse, and
// the long one is skipped with a note on stderr.
TEST(control, answer_frames_split_across_read_blocks)
{
    /* A first frame of 1023 bytes puts the next frame's two length bytes
     * on both sides of the 1024-byte block boundary. */
    std::string first = frame_of(packed_answer(true, std::string(1016, 'm').c_str()));
    // The size is asserted so the straddling layout cannot drift silently if the encoding changes.
    ASSERT_EQ(first.size(), 1023u);
    /* A frame too long for the 1024-byte frame buffer is skipped whole. */
    std::string oversized = frame_of(packed_answer(true, std::string(1500, 'o').c_str()));
    std::string last = frame_of(packed_answer(false));
    segment_dictionary d(first + frame_of(packed_answer(true, "second")) + oversized + last);
    ASSERT_TRUE(d.ok());
    run_result r = run_with(d, {"-p", "-k", "x"});
    EXPECT_EQ(r.out.substr(0, r.out.find("\r")),
              "* Removing key from shared memory\n"
              "\nSuccess:    true\nMessage: " + std::string(1016, 'm') + "\n"
              "\nSuccess:    true\nMessage: second\n"
              "\nSuccess:    false\nMessage: (null)\n\n");
    // A false answer with no message prints "(null)", and the skipped frame leaves no output
    // block.
    EXPECT_NE(r.err.find("Answer frame of 1505 bytes is too long, skipped\n"), std::string::npos)
        << r.err;
}

// The action header is printed before connecting, so stdout holds it even though the connection
// fails.
TEST(control, daemon_not_running)
{
    segment_dictionary d;
    ASSERT_TRUE(d.ok());
    temp_dir dir;
    std::vector<std::string> args = base_args(d);
    args[4] = dir.file("nobody.sock");
    args.insert(args.end(), {"-i", "-k", "x", "-v", "y"});
    run_result r = run_program(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not connect to socket " + dir.file("nobody.sock") + "\n");
    EXPECT_EQ(r.out, "* Inserting key to shared memory\n");
}

// Setting the lock word to all ones leaves a writer apparently holding the lock. Both the address
// and the string check must then fail, printing the failure on stdout and the reason on stderr.
TEST(direct_check, lock_held_by_a_writer_fails_the_check)
{
    segment_dictionary d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d.set("192.0.2.1", "v", true, 0));
    ASSERT_TRUE(d.set("name", "v", false, 0));
    /* A writer that never lets go (a daemon that died holding it). */
    shm_hdr(d.base())->lock_word = ~0ULL;
    run_result a = run_with(d, {"-A", "-k", "192.0.2.1", "-v", "v"});
    run_result s = run_with(d, {"-k", "name", "-v", "v"});
    // The word is cleared before the expectations, so a failed expectation cannot leave the lock
    // held for the run below.
    shm_hdr(d.base())->lock_word = 0;
    EXPECT_EQ(a.status, 1);
    EXPECT_NE(a.out.find("\r[100%]        192.0.2.1 -> FAIL (could not get read lock)\n"),
              std::string::npos) << a.out;
    EXPECT_NE(a.err.find("[ERROR]: test_subnet: could not get read lock\n"), std::string::npos);
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.out.find("\r[100%] name -> FAIL (could not get read lock)\n"), std::string::npos);
    EXPECT_NE(s.err.find("[ERROR]: test_string: could not get read lock\n"), std::string::npos);

    /* Released: the same checks pass and leave the word free. */
    EXPECT_EQ(run_with(d, {"-A", "-k", "192.0.2.1", "-v", "v"}).status, 0);
    // A passing check must release its read lock, leaving the word at 0.
    EXPECT_EQ(shm_hdr(d.base())->lock_word, 0u);
}
