/*
 * The test tool end to end: the stowprobe binary against a dictionary (the
 * real daemon when STOWD_PATH is defined, else a segment laid out here),
 * directly in the segment and through the stand-in proxy on 127.0.0.1.
 *
 * Progress lines overwrite each other with "\r", so outputs are split on
 * both "\r" and "\n"; every failed check and the last address always get
 * a line of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "harness.h"

using namespace probe_test;

namespace {

/* Pieces of the output between "\r" and "\n" that are progress lines. */
std::vector<std::string> progress_lines(const std::string &out)
{
    std::vector<std::string> lines;
    std::string cur;
    // Appending "\n" flushes a last piece that has no terminator. Since both "\r" and "\n" end a
    // piece, progress lines that overwrite each other on a terminal each come out as a separate
    // entry.
    for (char c : out + "\n") {
        if (c == '\r' || c == '\n') {
            // Only pieces that start with '[' are kept. This drops the "* ..." headers, the
            // daemon's "Success:" and "Message:" lines, and the empty pieces between a "\r" and a
            // "\n".
            if (!cur.empty() && cur[0] == '[')
                lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return lines;
}

// Keeps the progress lines that report a failed check, in the order the tool printed them.
std::vector<std::string> failure_lines(const std::string &out)
{
    std::vector<std::string> f;
    for (const std::string &l : progress_lines(out))
        if (l.find(" -> FAIL") != std::string::npos)
            f.push_back(l);
    return f;
}

/* The address of a progress line: "[ 50%]        192.0.2.1 -> FAIL..." */
std::string line_address(const std::string &line)
{
    size_t start = line.find(']') + 1;
    while (start < line.size() && line[start] == ' ')
        start++;
    size_t end = line.find(" -> FAIL");
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<std::string> addresses_of(const std::vector<std::string> &lines)
{
    std::vector<std::string> a;
    for (const std::string &l : lines)
        a.push_back(line_address(l));
    return a;
}

uint32_t v4(const std::string &text)
{
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return ntohl(a.s_addr);
}

// Formats a time the way the tool prints an entry's TTL, in the local time zone. The expected
// failure text is built from this.
std::string local_time(time_t t)
{
    char buf[32];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Every finished run ends with exactly one of these two texts; tests check the tail with
// ends_with.
constexpr const char *PASSED = "\n* Test finished successfully.\n";
constexpr const char *FAILED = "\n* Test finished with errors.\n";

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// Each test gets a new dictionary. With STOWD_PATH defined it is the real daemon; otherwise it is
// a segment laid out in-process with a fake daemon socket.
class tool : public ::testing::Test {
  protected:
    void SetUp() override
    {
#ifdef STOWD_PATH
        dict_ = std::make_unique<stowd_dictionary>(STOWD_PATH);
#else
        dict_ = std::make_unique<segment_dictionary>();
#endif
        // A failure here stops the test before its body runs. Only the daemon variant gives
        // diagnostics; the segment variant's text is empty.
        ASSERT_TRUE(dict_->ok()) << dict_->diagnostics();
    }

    // Addresses are the default key type. The lifetime is in seconds, and 0 means no expiry.
    void set(const std::string &key, const std::string &value, bool is_address = true,
             uint64_t lifetime = 0)
    {
        // A failed store marks the test failed and returns from this helper only; the calling test
        // body keeps running.
        ASSERT_TRUE(dict_->set(key, value, is_address, lifetime)) << key;
    }

    // The dictionary's data file, socket and segment size always come first, and the test's own
    // options follow. Stdout and stderr are captured separately.
    run_result probe(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args{STOWPROBE_PATH, "-d", dict_->data_path(), "-s",
                                      dict_->socket_path(), "-S", std::to_string(SEGMENT_SIZE)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(args);
    }

    std::unique_ptr<dictionary> dict_;
};

/* ---- direct checks in the segment ---- */

TEST_F(tool, network_in_order_ends_at_100_percent)
{
    set("192.0.2.0/30", "v1");
    run_result ok = probe({"-A", "-k", "192.0.2.0/30", "-v", "v1"});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("* Performing IPv4 test (all subnet)\n"), std::string::npos);
    EXPECT_NE(ok.out.find("\r[100%]        192.0.2.3\n"), std::string::npos) << ok.out;
    EXPECT_TRUE(ends_with(ok.out, PASSED));

    /* Every check failing shows every address, in order. */
    run_result bad = probe({"-A", "-k", "192.0.2.0/30", "-v", "other"});
    // Status 1 means at least one check failed.
    EXPECT_EQ(bad.status, 1);
    std::vector<std::string> f = failure_lines(bad.out);
    EXPECT_EQ(addresses_of(f),
              (std::vector<std::string>{"192.0.2.0", "192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    ASSERT_EQ(f.size(), 4u);
    // The percentage is the index over the last index: for four addresses, 0/3, 1/3, 2/3 and 3/3
    // give 0, 33, 66 and 100.
    EXPECT_EQ(f[0], "[  0%]        192.0.2.0 -> FAIL (expected value \"other\", got \"v1\")");
    EXPECT_EQ(f[1].substr(0, 6), "[ 33%]");
    EXPECT_EQ(f[3].substr(0, 6), "[100%]");
    EXPECT_TRUE(ends_with(bad.out, FAILED));
}

TEST_F(tool, single_addresses_show_100_percent)
{
    set("198.51.100.7", "one");
    set("2001:db8::1", "six");
    // A /32 key is one address, so its only line is already at 100%.
    run_result r4 = probe({"-A", "-k", "198.51.100.7/32", "-v", "one"});
    EXPECT_EQ(r4.status, 0) << r4.out << r4.err;
    EXPECT_EQ(progress_lines(r4.out), (std::vector<std::string>{"[100%]     198.51.100.7"}));

    run_result r6 = probe({"-A", "-k", "2001:db8::1", "-v", "six"});
    EXPECT_EQ(r6.status, 0) << r6.out << r6.err;
    EXPECT_NE(r6.out.find("* Performing IPv6 test (all subnet)\n"), std::string::npos);
    /* IPv6 addresses take a 46-column field. */
    EXPECT_EQ(progress_lines(r6.out), (std::vector<std::string>{"[100%] " + std::string(35, ' ') + "2001:db8::1"}));
}

// With -n 10 on a /24, ten addresses are drawn. The first and last of the network are always among
// them, and the rest fall in between.
TEST_F(tool, sampling_keeps_first_and_last_address)
{
    set("192.0.2.0/24", "v1");
    /* Every check fails, so every sampled address is printed. */
    run_result r = probe({"-A", "-k", "192.0.2.0/24", "-v", "other", "-n", "10"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("* Performing IPv4 test (10 addresses)\n"), std::string::npos);
    std::vector<std::string> a = addresses_of(failure_lines(r.out));
    ASSERT_EQ(a.size(), 10u) << r.out;
    EXPECT_EQ(a.front(), "192.0.2.0");
    EXPECT_EQ(a.back(), "192.0.2.255");
    for (size_t i = 1; i + 1 < a.size(); i++) {
        EXPECT_GE(v4(a[i]), v4("192.0.2.1")) << a[i];
        EXPECT_LE(v4(a[i]), v4("192.0.2.255")) << a[i];
    }
}

// Asking for 255, 256 or 0 addresses of a /24 all mean the whole network. The index loop proves
// all 256 come in ascending order with no gaps.
TEST_F(tool, count_of_host_addresses_tests_whole_network)
{
    set("192.0.2.0/24", "v1");
    for (const char *n : {"255", "256", "0"}) {
        run_result r = probe({"-A", "-k", "192.0.2.0/24", "-v", "other", "-n", n});
        EXPECT_NE(r.out.find("* Performing IPv4 test (all subnet)\n"), std::string::npos) << n;
        std::vector<std::string> a = addresses_of(failure_lines(r.out));
        ASSERT_EQ(a.size(), 256u) << n;
        for (uint32_t i = 0; i < 256; i++)
            ASSERT_EQ(v4(a[i]), v4("192.0.2.0") + i) << n;
    }
}

TEST_F(tool, key_with_host_bits_tests_the_masked_network)
{
    set("192.0.2.0/24", "v1");
    run_result r = probe({"-A", "-k", "192.0.2.7/24", "-v", "v1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = progress_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(line_address(lines.front()), "192.0.2.0");
    EXPECT_EQ(lines.back(), "[100%]      192.0.2.255");
}

// The four cases cover a wrong value and a missing entry, each for an address and for a string
// key. A missing address names the LPC trie, and a missing string names the RB tree. String keys
// are printed without padding.
TEST_F(tool, failure_reasons)
{
    set("192.0.2.0/31", "v1");
    set("plain", "value", false);
    struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-A", "-k", "192.0.2.1", "-v", "v2"},
         "[100%]        192.0.2.1 -> FAIL (expected value \"v2\", got \"v1\")"},
        {{"-A", "-k", "203.0.113.9", "-v", "v1"},
         "[100%]      203.0.113.9 -> FAIL (not found in LPC trie)"},
        {{"-k", "plain", "-v", "other"}, "[100%] plain -> FAIL (expected value \"other\", got \"value\")"},
        {{"-k", "absent", "-v", "x"}, "[100%] absent -> FAIL (not found in RB tree)"},
    };
    for (auto &c : cases) {
        run_result r = probe(c.args);
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_EQ(failure_lines(r.out), std::vector<std::string>{c.line}) << r.out;
        EXPECT_TRUE(ends_with(r.out, FAILED)) << r.out;
    }
    run_result s = probe({"-k", "plain", "-v", "value"});
    EXPECT_EQ(s.status, 0);
    // A passing string test prints no "* Performing" header: only its single progress line, then
    // the success text.
    EXPECT_EQ(s.out, "\r[100%] plain\n" + std::string(PASSED));
}

TEST_F(tool, entry_still_present_after_removal_shows_value_and_expiry)
{
    // The times before and after the store bracket the expiry. The printed TTL may be either
    // second if the clock ticks during the call, so both candidates are accepted.
    time_t before = time(nullptr);
    set("192.0.2.0/24", "blocked", true, 3600);
    time_t after = time(nullptr);
    /* Removing 192.0.2.5 (no such key) leaves the /24 covering it. */
    run_result r = probe({"-A", "-p", "-k", "192.0.2.5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("* Removing address from shared memory\n"), std::string::npos) << r.out;
    std::vector<std::string> f = failure_lines(r.out);
    ASSERT_EQ(f.size(), 1u) << r.out;
    std::string head = "[100%]        192.0.2.5 -> FAIL (expected that it is removed, but it has "
                       "value \"blocked\" and TTL \"";
    EXPECT_EQ(f[0].substr(0, head.size()), head);
    std::set<std::string> expiry{local_time(before + 3600) + "\")",
                                 local_time(after + 3600) + "\")"};
    EXPECT_TRUE(expiry.count(f[0].substr(head.size()))) << f[0];

    /* An entry without expiry shows the epoch in local time. */
    set("198.51.100.0/24", "v");
    run_result s = probe({"-A", "-p", "-k", "198.51.100.9"});
    EXPECT_EQ(failure_lines(s.out),
              std::vector<std::string>{
                  "[100%]     198.51.100.9 -> FAIL (expected that it is removed, but it has value "
                  "\"v\" and TTL \"" + local_time(0) + "\")"})
        << s.out;

    /* An absent key passes under -p. */
    run_result gone = probe({"-A", "-p", "-k", "203.0.113.0/30"});
    EXPECT_EQ(gone.status, 0) << gone.out;
    EXPECT_TRUE(failure_lines(gone.out).empty());
}

TEST_F(tool, quit_on_first_error)
{
    set("192.0.2.0/24", "v1");
    // -q ends the run at the first failed check, so only the network's first address is reported.
    run_result r = probe({"-A", "-q", "-k", "192.0.2.0/24", "-v", "other"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(addresses_of(failure_lines(r.out)), std::vector<std::string>{"192.0.2.0"});
    EXPECT_TRUE(ends_with(r.out, FAILED));
}

// Without -v the expected value is the empty string. An empty stored value passes and any other
// value fails.
TEST_F(tool, empty_expected_value_without_v)
{
    set("192.0.2.10", "");
    set("192.0.2.11", "v");
    run_result empty = probe({"-A", "-k", "192.0.2.10"});
    EXPECT_EQ(empty.status, 0) << empty.out;
    run_result other = probe({"-A", "-k", "192.0.2.11"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(failure_lines(other.out),
              std::vector<std::string>{"[100%]       192.0.2.11 -> FAIL (expected value \"\", got \"v\")"});
}

TEST_F(tool, key_that_is_no_address)
{
    // With -A, a key that does not parse as an address is an error on stderr, not a progress line.
    run_result r = probe({"-A", "-k", "not-an-address", "-v", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[ERROR]: Error parsing IP address \"not-an-address\""), std::string::npos)
        << r.err;
}

/* ---- through the proxy ---- */

TEST_F(tool, http_blacklisted_expects_403_others_200)
{
    set("192.0.2.0/30", "blacklisted");
    set("2001:db8::/126", "blacklisted");
    set("198.51.100.0/30", "allowed");
    // ok() is true only once the proxy has printed its port. It answers 403 for entries whose
    // value is "blacklisted" and 200 otherwise.
    proxy_standin proxy(PROXY_PATH, *dict_);
    ASSERT_TRUE(proxy.ok());
    // The IPv4 and IPv6 keys both go through the proxy, which looks up the address sent in
    // X-Forwarded-For.
    for (const char *key : {"192.0.2.0/30", "2001:db8::/126"}) {
        run_result r = probe({"-A", "-k", key, "-v", "blacklisted", "-w", proxy.url()});
        EXPECT_EQ(r.status, 0) << key << r.out << r.err;
        EXPECT_NE(r.out.find("* Preparing HTTP requests...\n\n"), std::string::npos);
        EXPECT_EQ(progress_lines(r.out).back().substr(0, 6), "[100%]");
        EXPECT_TRUE(ends_with(r.out, PASSED));
    }
    run_result allowed = probe({"-A", "-k", "198.51.100.0/30", "-v", "allowed", "-w", proxy.url()});
    EXPECT_EQ(allowed.status, 0) << allowed.out;

    /* The proxy's answer disagrees with the expectation both ways. */
    run_result want200 = probe({"-A", "-k", "192.0.2.0/30", "-v", "other", "-w", proxy.url()});
    EXPECT_EQ(want200.status, 1);
    std::vector<std::string> f = failure_lines(want200.out);
    ASSERT_EQ(f.size(), 4u) << want200.out;
    for (const std::string &l : f)
        EXPECT_NE(l.find(" -> FAIL (got code 403, expected 200)"), std::string::npos) << l;
    std::vector<std::string> got = addresses_of(f);
    // Sorted before comparing, so the order in which HTTP answers come back does not matter.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.0", "192.0.2.1", "192.0.2.2", "192.0.2.3"}));

    // The reverse case: "allowed" addresses get 200 while 403 is expected.
    run_result want403 = probe({"-A", "-k", "198.51.100.0/30", "-v", "blacklisted", "-w", proxy.url()});
    EXPECT_EQ(want403.status, 1);
    EXPECT_EQ(failure_lines(want403.out).size(), 4u);
    EXPECT_NE(want403.out.find(" -> FAIL (got code 200, expected 403)\n"), std::string::npos);
}

TEST_F(tool, http_nothing_listening_fails_every_address)
{
    // The port is bound but never listening, so every connection is refused and each address fails
    // on connecting.
    closed_port port;
    std::string url = "http://127.0.0.1:" + std::to_string(port.port()) + "/";
    run_result r = probe({"-A", "-k", "192.0.2.0/30", "-v", "blacklisted", "-w", url});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> f = failure_lines(r.out);
    ASSERT_EQ(f.size(), 4u) << r.out;
    for (const std::string &l : f)
        EXPECT_NE(l.find(" -> FAIL (Couldn't connect to server)"), std::string::npos) << l;

    // A string key without -v still fails the same way, since the connection itself fails.
    run_result s = probe({"-k", "somekey", "-w", url});
    EXPECT_EQ(failure_lines(s.out),
              std::vector<std::string>{"[100%] somekey -> FAIL (Couldn't connect to server)"});
}

TEST_F(tool, http_resolve_entry_reaches_the_given_address)
{
    set("192.0.2.0/30", "blacklisted");
    proxy_standin proxy(PROXY_PATH, *dict_, true);
    ASSERT_TRUE(proxy.ok());
    std::string port = std::to_string(proxy.port());
    // The -r entry maps the host and port of the URL to 127.0.0.1. The .invalid name could not
    // otherwise resolve, so four logged requests prove the mapping was used.
    run_result r = probe({"-A", "-k", "192.0.2.0/30", "-v", "blacklisted", "-w",
                          "http://proxy.invalid:" + port + "/", "-r",
                          "proxy.invalid:" + port + ":127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(proxy.requests().size(), 4u);
}

TEST_F(tool, http_probes_every_address_of_a_22_once)
{
    set("10.20.0.0/22", "blacklisted");
    proxy_standin proxy(PROXY_PATH, *dict_, true);
    ASSERT_TRUE(proxy.ok());
    // A /22 holds 1024 addresses. Equal counts of log lines and distinct addresses show each was
    // sent exactly once, and the endpoints show the range was not shifted.
    run_result r = probe({"-A", "-k", "10.20.0.0/22", "-v", "blacklisted", "-w", proxy.url()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1024u);
    std::set<uint32_t> distinct;
    for (const std::string &a : seen)
        distinct.insert(v4(a));
    EXPECT_EQ(distinct.size(), 1024u);
    EXPECT_EQ(*distinct.begin(), v4("10.20.0.0"));
    EXPECT_EQ(*distinct.rbegin(), v4("10.20.3.255"));
}

TEST_F(tool, http_quit_stops_queueing_after_first_failure)
{
    set("10.20.0.0/20", "blacklisted");
    proxy_standin proxy(PROXY_PATH, *dict_, true);
    ASSERT_TRUE(proxy.ok());
    // A /20 holds 4096 addresses, and every one fails, getting 403 while 200 is expected. -q must
    // stop after the first failure, so the proxy log stays far below the full count.
    run_result r = probe({"-A", "-q", "-k", "10.20.0.0/20", "-v", "other", "-w", proxy.url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(failure_lines(r.out).size(), 1u) << r.out;
    EXPECT_TRUE(ends_with(r.out, FAILED));
    /* At most the 100 requests in flight plus the one waiting for a slot. */
    EXPECT_LE(proxy.requests().size(), 101u);
}

TEST_F(tool, http_string_key_and_header_room)
{
    set("some-key", "blacklisted", false);
    proxy_standin proxy(PROXY_PATH, *dict_, true);
    ASSERT_TRUE(proxy.ok());
    // The proxy takes a non-address text as a string key and finds it in the key tree.
    run_result r = probe({"-k", "some-key", "-v", "blacklisted", "-w", proxy.url()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "\r[100%] some-key\n" + std::string(PASSED));

    /* 46 characters fit the header; 47 are refused before any request. */
    std::string fits(46, 'k'), too_long(47, 'k');
    // The 46-character key is not in the dictionary, so the proxy answers 200, which matches the
    // empty expected value.
    run_result f = probe({"-k", fits, "-w", proxy.url()});
    EXPECT_EQ(f.status, 0) << f.out;
    run_result t = probe({"-k", too_long, "-w", proxy.url()});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(failure_lines(t.out),
              std::vector<std::string>{"[100%] " + too_long +
                                       " -> FAIL (the key has 47 characters, the X-Forwarded-For "
                                       "header holds at most 46)"});
    std::vector<std::string> seen = proxy.requests();
    // The 47-character key never reached the proxy; only the two accepted keys are in its log.
    EXPECT_EQ(seen, (std::vector<std::string>{"some-key", fits}));
}

/* ---- changes through the daemon ---- */

class daemon_tool : public tool {
  protected:
    void SetUp() override
    {
        tool::SetUp();
        // The skip comes after the base SetUp, so a daemon that failed to start is still reported
        // as a failure rather than a skip.
        if (!dict_->has_daemon())
            GTEST_SKIP() << "needs the daemon";
    }
};

TEST_F(daemon_tool, insert_then_check_directly_and_through_proxy)
{
    // -i inserts through the daemon before testing, here with a 60-second lifetime. The answer
    // block is printed before the "* Performing" header.
    run_result r = probe({"-A", "-i", "-k", "192.0.2.0/30", "-v", "blacklisted", "-e", "60"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("* Performing")),
              "* Inserting address to shared memory\n"
              "\nSuccess:    true\nMessage: 1 affected entries\n\n");
    EXPECT_TRUE(ends_with(r.out, PASSED));

    proxy_standin proxy(PROXY_PATH, *dict_);
    ASSERT_TRUE(proxy.ok());
    run_result http = probe({"-A", "-k", "192.0.2.0/30", "-v", "blacklisted", "-w", proxy.url()});
    EXPECT_EQ(http.status, 0) << http.out;

    /* After removal the proxy lets every address through: 200 expected. */
    run_result removed = probe({"-A", "-p", "-k", "192.0.2.0/30", "-v", "blacklisted", "-w", proxy.url()});
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_NE(removed.out.find("* Removing address from shared memory\n\nSuccess:    true\n"),
              std::string::npos) << removed.out;
    // The same removal, checked directly in the segment, finds no entry left.
    run_result direct = probe({"-A", "-p", "-k", "192.0.2.0/30"});
    EXPECT_EQ(direct.status, 0) << direct.out;
}

TEST_F(daemon_tool, string_insert_and_clear)
{
    run_result ins = probe({"-i", "-k", "greeting", "-v", "hello"});
    EXPECT_EQ(ins.status, 0) << ins.out << ins.err;
    EXPECT_EQ(ins.out, "* Inserting key to shared memory\n\nSuccess:    true\nMessage: 1 affected "
                       "entries\n\n\r[100%] greeting\n" + std::string(PASSED));
    set("192.0.2.1", "v1");

    // -c purges every entry, not only the given key. The address stored just before is gone as
    // well, as the -p check after it shows.
    run_result clr = probe({"-c", "-k", "greeting"});
    EXPECT_EQ(clr.status, 0) << clr.out << clr.err;
    EXPECT_EQ(clr.out.substr(0, 40), "* Purging everything from shared memory\n");
    EXPECT_NE(clr.out.find("\nSuccess:    true\n"), std::string::npos) << clr.out;
    run_result addr = probe({"-A", "-p", "-k", "192.0.2.1"});
    EXPECT_EQ(addr.status, 0) << addr.out;
}

TEST_F(daemon_tool, refused_request_goes_on_to_the_test)
{
    /* The daemon cannot parse the address: it answers false, the test
     * still runs (and fails on the same key). */
    run_result r = probe({"-A", "-i", "-k", "not-an-address", "-v", "x"});
    EXPECT_EQ(r.status, 1);
    // Output ends after the daemon's answer block. The test stops at the parse error, which goes
    // to stderr.
    EXPECT_EQ(r.out, "* Inserting address to shared memory\n\nSuccess:    false\nMessage: (null)\n\n");
    EXPECT_NE(r.err.find("Error parsing IP address \"not-an-address\""), std::string::npos) << r.err;

    /* Removing a key that is not there is no error: 0 affected entries. */
    run_result absent = probe({"-p", "-k", "never-set"});
    EXPECT_EQ(absent.status, 0) << absent.out;
    EXPECT_NE(absent.out.find("\nSuccess:    true\nMessage: 0 affected entries\n\n\r[100%] never-set\n"),
              std::string::npos) << absent.out;
}
