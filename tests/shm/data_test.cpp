/*
 * The data file: exact format, round trips of random dictionaries with
 * awkward keys and values, the reader's rules (expiry boundary, flags,
 * missing fields, syntax errors, keys already present, over-long keys),
 * and dumps that fail without touching the previous file.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dict_support.h"
#include "log_capture.h"
#include "shm_data.h"
#include "shm_rwlock.h"
#include "shm_walk.h"

namespace fs = std::filesystem;

namespace {

class temp_dir {
  public:
    temp_dir()
    {
        char tmpl[] = "/tmp/shm_data_test.XXXXXX";
        // mkdtemp replaces the XXXXXX in the buffer with a unique suffix and creates the directory
        // with mode 0700; path_ copies the result out of the stack buffer before it goes away.
        path_ = mkdtemp(tmpl);
    }
    ~temp_dir()
    {
        std::error_code ec;
        // Owner permissions are added back first because a test may leave the directory read-only,
        // and remove_all could not delete its entries otherwise; the error_code overloads keep the
        // destructor from throwing.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    // Only builds a path inside the directory; nothing is created.
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(path_))
            out.push_back(e.path().filename());
        // Sorted so tests can compare the listing with a fixed vector, which is how they show that
        // a dump left no temporary file behind.
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    std::string path_;
};

std::string read_file(const std::string &path)
{
    // Binary mode returns the bytes unchanged, including any carriage returns.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
    // Truncation lets a shorter text fully replace earlier contents.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/* The file without its two comment lines. */
std::string yaml_part(const std::string &text)
{
    // The dump starts with two comment lines, a banner and a date; everything after the second
    // newline is the YAML document itself.
    size_t first = text.find('\n');
    size_t second = text.find('\n', first + 1);
    return text.substr(second + 1);
}

int64_t store(void *p, const std::string &k, const std::string &v, uint64_t exp, bool addr)
{
    // Address entries go through add_ipaddr, which also feeds the tries that dict_check walks;
    // string entries go through add_key. Tests treat 0 as a newly stored entry.
    return addr ? add_ipaddr(p, k.data(), k.size(), v.data(), v.size(), exp)
                : add_key(p, k.data(), k.size(), v.data(), v.size(), exp);
}

std::string entry_yaml(const std::string &key, const std::string &value, const std::string &expires,
                       const std::string &is_address)
{
    // One block mapping in the layout the dump emits: the key, then value, expires and is_address
    // indented by two spaces. The texts are inserted raw, so a caller passes valid unquoted YAML
    // or quotes it itself.
    return key + ":\n  value: " + value + "\n  expires: " + expires +
           "\n  is_address: " + is_address + "\n";
}

TEST(DataFile, ExactFormat)
{
    dict_segment seg;
    temp_dir dir;
    // Zero expires is used throughout these tests for an entry that never expires.
    ASSERT_EQ(store(seg.base(), "greeting", "hello", 0, false), 0);
    ASSERT_EQ(store(seg.base(), "192.0.2.0/24", "blocked", 1600000000, true), 0);
    // rbtree_dump returns the number of entries written, here both.
    ASSERT_EQ(rbtree_dump(seg.base(), dir.file("data.yaml").c_str()), 2);

    std::string text = read_file(dir.file("data.yaml"));
    std::string line1 = text.substr(0, text.find('\n') + 1);
    EXPECT_EQ(line1, "# This file is generated automatically by stowd\n");
    std::string line2 = text.substr(line1.size(), text.find('\n', line1.size()) - line1.size());
    // The second line carries the dump time in an RFC 2822 style with a numeric zone; it changes
    // on every run, so only its shape is matched.
    EXPECT_TRUE(std::regex_match(
        line2, std::regex(R"(# [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4})")))
        << line2;

    std::string body;
    // Entries come out in tree order, which follows the key hashes rather than insertion order, so
    // the expected body is assembled by walking the tree instead of being written out.
    for (rbtree_node *n : dict_entries(seg.base()))
        body += entry_key(n) == "greeting"
                    ? entry_yaml("greeting", "hello", "0", "false")
                    : entry_yaml("192.0.2.0/24", "blocked", "1600000000", "true");
    EXPECT_EQ(yaml_part(text), "---\n" + body + "...\n");
}

TEST(DataFile, EmptyDictionary)
{
    dict_segment seg, other;
    temp_dir dir;
    std::string path = dir.file("empty.yaml");
    ASSERT_EQ(rbtree_dump(seg.base(), path.c_str()), 0);
    // An empty dictionary is emitted as the flow mapping "{}", and loading it into a second
    // segment stores nothing.
    EXPECT_EQ(yaml_part(read_file(path)), "--- {}\n...\n");
    EXPECT_EQ(load_data(other.base(), path.c_str()), 0);
    EXPECT_TRUE(dict_snapshot_of(other.base()).empty());
}

/* Texts that YAML treats specially, plus random printable, control and
 * non-ASCII characters. */
std::string awkward_text(std::mt19937 &rng, bool allow_long)
{
    static const char *const fixed[] = {
        "", " ", ": ", "a: b", "true", "false", "True", "yes", "no", "null", "~", "expires",
        "value", "is_address", "- x", "? q", "# c", "&anchor", "*alias", "!tag", "|", ">",
        "'", "\"", "%", "@", "`", "{", "}", "[", "]", ",", "---", "...", "0x10", "1e3", "-5",
        " lead", "trail ", "two  spaces", "tab\there", "line\nbreak", "cr\r\nlf", "\x01\x1f",
        "caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80 smile", "\xc2\xa0nbsp",
        "key: \xc3\xa9", "=", "<<", "\\", "\\n",
    };
    std::uniform_int_distribution<int> pick(0, 9);
    int how = pick(rng);
    // Four draws in ten (how 0 to 3) return one of the fixed texts; the other six build a random
    // string from pieces and printable ASCII.
    if (how < 4)
        return fixed[rng() % (sizeof(fixed) / sizeof(fixed[0]))];
    static const char *const pieces[] = {" ", ":", "#", "-", "'", "\"", "\\", "\n", "\t", "\xc3\xa9",
                                         "\xe2\x82\xac", "a", "b", "Z", "0", "9", "{", ",", "!", "&"};
    // Only how == 9 with allow_long aims at 2047 bytes; otherwise the length is 0 to 39. A
    // multi-byte piece can carry the string a few bytes past len.
    size_t len = how == 9 && allow_long ? 2047 : rng() % 40;
    std::string s;
    while (s.size() < len) {
        if (rng() % 3 == 0)
            s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        else
            s += (char)(' ' + rng() % 95);
    }
    if (how == 9 && allow_long) {
        // Trailing continuation bytes (10xxxxxx) and lead bytes (0xC0 and up) are popped, so a
        // trailing multi-byte character is removed whole, whether complete or not.
        while ((s.back() & 0xC0) == 0x80 || (unsigned char)s.back() >= 0xC0)
            s.pop_back();   /* do not cut a UTF-8 sequence */
        s.resize(std::min<size_t>(s.size(), 2047));
        // Padding with 'x' brings every long text to exactly 2047 bytes.
        s.append(2047 - s.size(), 'x');
    }
    return s;
}

std::string random_address(std::mt19937 &rng)
{
    auto r = [&rng](unsigned m) { return (unsigned)(rng() % m); };
    char buf[64];
    switch (r(4)) {
    case 0:
        // IPv4 first octets run from 1 to 223 and prefix lengths from 0 to 32; the IPv6 cases stay
        // under 2001:db8 with prefix lengths from 16 to 128.
        snprintf(buf, sizeof(buf), "%u.%u.%u.%u", 1 + r(223), r(256), r(256), r(256));
        break;
    case 1:
        snprintf(buf, sizeof(buf), "%u.%u.%u.%u/%u", 1 + r(223), r(256), r(256), r(256), r(33));
        break;
    case 2:
        snprintf(buf, sizeof(buf), "2001:db8:%x::%x", r(65536), r(65536));
        break;
    default:
        snprintf(buf, sizeof(buf), "2001:db8:%x::/%u", r(65536), 16 + r(113));
        break;
    }
    return buf;
}

TEST(DataFile, RoundTripOfRandomDictionaries)
{
    // A day ahead, so these entries survive loading; 0 never expires, and the other values test
    // the top of the unsigned range: UINT64_MAX, one above 2^63 (negative if read as signed) and
    // one above 2^32.
    const uint64_t future = (uint64_t)time(nullptr) + 86400;
    const uint64_t expiries[] = {0, future, UINT64_MAX, (1ULL << 63) + 5, 4000000000u};
    // Fixed seeds make every run reproducible; SCOPED_TRACE adds the seed to any failure message.
    for (unsigned seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        dict_segment seg, loaded;
        temp_dir dir;
        std::string path = dir.file("data.yaml");
        for (int i = 0; i < 400; i++) {
            // One key in three is an address. store's result is ignored, so duplicate keys or
            // texts that add_ipaddr refuses simply leave fewer entries; the snapshot, not 400,
            // gives the expected count.
            bool addr = rng() % 3 == 0;
            std::string key = addr ? random_address(rng) : awkward_text(rng, false);
            if (i == 0)
                key = std::string(1500, 'K');   /* beyond YAML's 1024-character simple keys */
            store(seg.base(), key, awkward_text(rng, true), expiries[rng() % 5], addr);
        }
        dict_snapshot before = dict_snapshot_of(seg.base());
        // At least half the attempts must have produced distinct entries, or the round trip would
        // prove little.
        ASSERT_GT(before.size(), 200u);

        ASSERT_EQ(rbtree_dump(seg.base(), path.c_str()), (int64_t)before.size());
        log_capture log;
        // The captured log is printed when the count is off.
        ASSERT_EQ(load_data(loaded.base(), path.c_str()), (int64_t)before.size()) << log.text();
        EXPECT_TRUE(dict_snapshot_of(loaded.base()) == before);

        char h1[SHM_HASHSUM_LEN], h2[SHM_HASHSUM_LEN];
        ASSERT_EQ(rbtree_get_hashsum(seg.base(), h1), 0);
        ASSERT_EQ(rbtree_get_hashsum(loaded.base(), h2), 0);
        // Both hash sums are compared as 40-byte strings taken from the two segments.
        EXPECT_EQ(std::string(h1, 40), std::string(h2, 40));
        dict_counts c1, c2;
        EXPECT_EQ(dict_check(seg.base(), &c1), "");
        EXPECT_EQ(dict_check(loaded.base(), &c2), "");
        // Matching prefix counts show that the loaded address entries were put into the tries
        // again, not only into the key tree.
        EXPECT_EQ(c1.prefixes, c2.prefixes);
        EXPECT_EQ(c1.address_entries, c2.address_entries);
    }
}

TEST(DataFile, EntryThatIsNotUtf8IsLeftOutWhole)
{
    dict_segment seg, loaded;
    temp_dir dir;
    std::string path = dir.file("data.yaml");
    ASSERT_EQ(store(seg.base(), "good", "v", 0, false), 0);
    ASSERT_EQ(store(seg.base(), "bad", "\xff\xfe", 0, false), 0);
    ASSERT_EQ(store(seg.base(), "also good", "w", 0, false), 0);
    log_capture log;
    EXPECT_EQ(rbtree_dump(seg.base(), path.c_str()), 2);
    EXPECT_TRUE(log.contains("[ERROR]: YAML: failed to emit event"));
    EXPECT_EQ(load_data(loaded.base(), path.c_str()), 2);
    EXPECT_EQ(dict_snapshot_of(loaded.base()).count("bad"), 0u);
}

TEST(DataFile, ExpiryBoundary)
{
    /* expires == load time is loaded, one second earlier is skipped; a
     * run that straddles a second boundary is repeated */
    for (int attempt = 0; attempt < 5; attempt++) {
        dict_segment seg;
        temp_dir dir;
        std::string path = dir.file("data.yaml");
        // now is taken before the file is written; if the clock has moved on by the time load_data
        // returns, the boundary was not tested at the second it was meant for, and the attempt is
        // repeated, up to five times.
        uint64_t now = (uint64_t)time(nullptr);
        write_file(path, "---\n" + entry_yaml("now", "a", std::to_string(now), "false") +
                             entry_yaml("earlier", "b", std::to_string(now - 1), "false") +
                             entry_yaml("192.0.2.1", "c", std::to_string(now - 1), "true") +
                             entry_yaml("never", "d", "0", "false") + "...\n");
        log_capture log;
        int64_t n = load_data(seg.base(), path.c_str());
        if ((uint64_t)time(nullptr) != now)
            continue;
        // Only "now" and "never" load; the string and the address entry that expired a second ago
        // are each skipped with their own INFO line.
        EXPECT_EQ(n, 2);
        dict_snapshot s = dict_snapshot_of(seg.base());
        EXPECT_EQ(s.count("now"), 1u);
        EXPECT_EQ(s.count("never"), 1u);
        EXPECT_EQ(s.count("earlier"), 0u);
        EXPECT_TRUE(log.contains("[INFO]: Key earlier was not loaded as it was expired"));
        EXPECT_TRUE(log.contains("[INFO]: Address 192.0.2.1 was not loaded as it was expired"));
        return;
    }
    FAIL() << "clock kept crossing second boundaries";
}

TEST(DataFile, ReaderFieldRules)
{
    dict_segment seg;
    temp_dir dir;
    std::string path = dir.file("data.yaml");
    // Each entry tests one reader rule: only lowercase "true" marks an address, so "True" and
    // "yes" load as string entries; "abc" claims to be an address but is not one and is dropped;
    // the quoted expires with spaces and a plus sign is still read as a number.
    write_file(path, "# comment\n---\n" + entry_yaml("cap", "v", "0", "True") +
                         entry_yaml("yes", "v", "0", "yes") +
                         entry_yaml("abc", "v", "0", "true") +           /* no address text */
                         entry_yaml("10.0.0.0/8", "v", "\"  +4000000000\"", "true") +
                         entry_yaml("neg", "v", "-1", "false") +
                         entry_yaml("junk", "v", "x12", "false") +
                         "partial:\n  value: only\n"
                         "extra:\n  other: 1\n  value: kept\n  nested: {value: no, expires: 9}\n"
                         "  list: [value, expires]\n  expires: 0\n"
                         "!!str tagged: !!map\n  value: !!str 'quoted'\n  expires: !!int 3000000000\n"
                         "  is_address: false\n"
                         "...\n");
    log_capture log;
    // Eight of the nine entries load; only "abc" is rejected.
    EXPECT_EQ(load_data(seg.base(), path.c_str()), 8) << log.text();
    dict_snapshot s = dict_snapshot_of(seg.base());
    EXPECT_EQ(s["cap"], (dict_entry{"v", 0, false}));
    EXPECT_EQ(s["yes"], (dict_entry{"v", 0, false}));
    EXPECT_EQ(s.count("abc"), 0u);
    EXPECT_EQ(s["10.0.0.0/8"], (dict_entry{"v", 4000000000u, true}));
    EXPECT_EQ(s["neg"].expires, UINT64_MAX);   /* wraps: never expires in practice */
    // Text that does not start with a digit gives expiry 0.
    EXPECT_EQ(s["junk"].expires, 0u);
    EXPECT_EQ(s["partial"], (dict_entry{"only", 0, false}));
    EXPECT_EQ(s["extra"], (dict_entry{"kept", 0, false}));
    EXPECT_EQ(s["tagged"], (dict_entry{"quoted", 3000000000u, false}));
    EXPECT_EQ(get_ipaddr(seg.base(), "10.9.9.9", 8), 0);
    EXPECT_EQ(dict_check(seg.base()), "");
}

TEST(DataFile, SyntaxErrorInTheThirdEntryKeepsTheFirstTwo)
{
    dict_segment seg;
    temp_dir dir;
    std::string path = dir.file("data.yaml");
    write_file(path, "---\n" + entry_yaml("one", "1", "0", "false") +
                         entry_yaml("two", "2", "0", "false") +
                         "three:\n  value: [unclosed\n  expires: 0\n" +
                         entry_yaml("four", "4", "0", "false") + "...\n");
    log_capture log;
    // The unclosed flow sequence stops the parser: load_data returns -1, the two entries already
    // stored stay, and "four" is never reached.
    EXPECT_EQ(load_data(seg.base(), path.c_str()), -1);
    EXPECT_TRUE(log.contains("[ERROR]: Failed to emit event 0: "));
    dict_snapshot s = dict_snapshot_of(seg.base());
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s.count("one") + s.count("two"), 2u);
}

TEST(DataFile, LoadingOverPresentKeysKeepsThem)
{
    dict_segment seg;
    temp_dir dir;
    std::string path = dir.file("data.yaml");
    ASSERT_EQ(store(seg.base(), "a", "old", 0, false), 0);
    ASSERT_EQ(store(seg.base(), "192.0.2.0/24", "old", 0, true), 0);
    write_file(path, "---\n" + entry_yaml("a", "new", "0", "false") +
                         entry_yaml("192.0.2.0/24", "new", "0", "true") +
                         entry_yaml("b", "new", "0", "false") + "...\n");
    // Loading never overwrites: the present string and address keys keep "old", and the count
    // covers only the new key "b".
    EXPECT_EQ(load_data(seg.base(), path.c_str()), 1);
    dict_snapshot s = dict_snapshot_of(seg.base());
    EXPECT_EQ(s["a"].value, "old");
    EXPECT_EQ(s["192.0.2.0/24"].value, "old");
    EXPECT_EQ(s["b"].value, "new");
    EXPECT_EQ(dict_check(seg.base()), "");
}

TEST(DataFile, KeyLongerThan65535BytesIsNotStored)
{
    dict_segment seg;
    temp_dir dir;
    std::string path = dir.file("data.yaml");
    // The explicit "? " form carries a 70000-byte key; the reader logs a warning, skips it and
    // goes on to "short".
    write_file(path, "---\n? " + std::string(70000, 'k') +
                         "\n:\n  value: v\n  expires: 0\n  is_address: false\n" +
                         entry_yaml("short", "v", "0", "false") + "...\n");
    log_capture log;
    EXPECT_EQ(load_data(seg.base(), path.c_str()), 1);
    EXPECT_TRUE(log.contains("[WARN]: Could not store key of 70000 bytes"));
    EXPECT_EQ(dict_snapshot_of(seg.base()).size(), 1u);
}

TEST(DataFile, ReaderFailures)
{
    dict_segment seg;
    temp_dir dir;
    log_capture log;
    // A null path and a missing file both give -1; the missing file is reported with the strerror
    // text.
    EXPECT_EQ(load_data(seg.base(), nullptr), -1);
    std::string missing = dir.file("missing.yaml");
    EXPECT_EQ(load_data(seg.base(), missing.c_str()), -1);
    EXPECT_TRUE(log.contains("[ERROR]: Could not open " + missing +
                             " for reading: No such file or directory\n\n"));

    std::string path = dir.file("data.yaml");
    write_file(path, "---\n" + entry_yaml("a", "1", "0", "false") + entry_yaml("b", "2", "0", "false"));
    // A nonzero lock word keeps load_data from taking the write lock: it returns -3 and stores
    // nothing. The word is cleared straight away, before anything else touches the segment.
    seg.hdr()->lock_word = 1;
    EXPECT_EQ(load_data(seg.base(), path.c_str()), -3);
    seg.hdr()->lock_word = 0;
    EXPECT_TRUE(log.contains("[ERROR]: load_data: could not get write lock"));
    EXPECT_TRUE(dict_snapshot_of(seg.base()).empty());
}

/* A dictionary whose file is large enough to hit a small size limit. */
void fill(void *p, int n)
{
    // 2000 entries with 100-byte values make a dump well over the 64 KiB file size limit used
    // below. An ASSERT failure here returns only from fill, not from the calling test.
    std::string value(100, 'v');
    for (int i = 0; i < n; i++) {
        std::string k = "key-" + std::to_string(i);
        ASSERT_EQ(store(p, k, value, 0, false), 0);
    }
}

TEST(DataDump, FailedDumpsLeaveThePreviousFile)
{
    dict_segment seg;
    temp_dir dir;
    std::string path = dir.file("data.yaml");
    write_file(path, "previous contents\n");
    fill(seg.base(), 2000);
    log_capture log;

    /* the read lock is not obtained */
    seg.hdr()->lock_word = RWLOCK_WRITER;
    // With RWLOCK_WRITER set, the read lock cannot be taken; the dump returns -3 and neither
    // touches the old file nor creates a new one.
    EXPECT_EQ(rbtree_dump(seg.base(), path.c_str()), -3);
    seg.hdr()->lock_word = 0;
    EXPECT_TRUE(log.contains("[ERROR]: rbtree_dump: could not get read lock"));
    EXPECT_EQ(read_file(path), "previous contents\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"data.yaml"});

    /* writing fails half-way: a file size limit below the dump's size */
    struct rlimit old_limit, small = {64 * 1024, 64 * 1024};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // rlim_max keeps its old value so the limit can be raised again without privilege. Ignoring
    // SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the test process.
    small.rlim_max = old_limit.rlim_max;
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    int64_t rc = rbtree_dump(seg.base(), path.c_str());
    // Restored right away so later steps and gtest's own output are not capped.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    /* the emitter's writer or the final flush reports it, by buffer timing */
    EXPECT_TRUE(log.contains("[ERROR]: YAML: failed to emit event") ||
                log.contains("[ERROR]: Could not dump to " + path))
        << log.text();
    // After the failed write, the previous contents are intact and data.yaml is still the only
    // name in the directory.
    EXPECT_EQ(read_file(path), "previous contents\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"data.yaml"});

    /* the directory does not exist */
    std::string nowhere = dir.file("no/such/dir/data.yaml");
    // A missing directory fails with -1 and the strerror text.
    EXPECT_EQ(rbtree_dump(seg.base(), nowhere.c_str()), -1);
    EXPECT_TRUE(log.contains("[ERROR]: Could not dump to " + nowhere + ": No such file or directory"));

    /* and a dump that succeeds replaces it */
    EXPECT_EQ(rbtree_dump(seg.base(), path.c_str()), 2000);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"data.yaml"});
}

TEST(DataDump, NewFilesArePrivateAndReplacedFilesKeepTheirMode)
{
    dict_segment seg;
    temp_dir dir;
    fill(seg.base(), 3);
    // With the umask at 0, the mode seen on disk is exactly the one the dump asks for, 0600 for a
    // new file.
    mode_t old_mask = umask(0);   /* as the daemon runs */
    std::string fresh = dir.file("fresh.yaml");
    int64_t rc = rbtree_dump(seg.base(), fresh.c_str());
    umask(old_mask);
    ASSERT_EQ(rc, 3);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    std::string existing = dir.file("existing.yaml");
    write_file(existing, "old\n");
    ASSERT_EQ(chmod(existing.c_str(), 0640), 0);
    // Dumping over an existing file keeps its 0640 mode and its owner.
    ASSERT_EQ(rbtree_dump(seg.base(), existing.c_str()), 3);
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, geteuid());

    // Only root can give the file another owner; the dump must then keep uid and gid 65534 as well
    // as the mode.
    if (geteuid() == 0) {   /* a file that belongs to the daemon's user keeps its owner */
        ASSERT_EQ(chown(existing.c_str(), 65534, 65534), 0);
        ASSERT_EQ(rbtree_dump(seg.base(), existing.c_str()), 3);
        ASSERT_EQ(stat(existing.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

/* Readers find the segment by ftok() of the data file, which reads its
 * inode: a dump over the data file must not give it a new one. */
TEST(DataDump, DumpOverAnExistingFileKeepsItsInodeAndSegmentKey)
{
    dict_segment seg;
    temp_dir dir;
    std::string path = dir.file("data.yaml");
    // The old file is longer than the dump, so a smaller size afterwards shows that the old tail
    // was truncated rather than left behind the new data.
    write_file(path, std::string(100000, '#') + "\n");   /* longer than the dump */
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // 98 is the project id; the same id is used again after the dump.
    key_t key = ftok(path.c_str(), 98);
    ASSERT_NE(key, -1);

    fill(seg.base(), 5);
    ASSERT_EQ(rbtree_dump(seg.base(), path.c_str()), 5);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ftok(path.c_str(), 98), key);
    EXPECT_LT(after.st_size, before.st_size) << "the old tail is cut off";
    EXPECT_EQ(dir.names(), std::vector<std::string>{"data.yaml"}) << "no temporary file left";

    dict_segment again;
    // Reloading shows the rewritten file is a complete dump: all 5 entries load, and the hash sums
    // match the source segment.
    EXPECT_EQ(load_data(again.base(), path.c_str()), 5);
    char h1[40], h2[40];
    ASSERT_EQ(rbtree_get_hashsum(seg.base(), h1), 0);
    ASSERT_EQ(rbtree_get_hashsum(again.base(), h2), 0);
    EXPECT_EQ(std::string(h1, 40), std::string(h2, 40));
}

TEST(DataDump, SymbolicLinkStaysAndItsTargetIsReplaced)
{
    dict_segment seg;
    temp_dir dir;
    fill(seg.base(), 3);
    std::string target = dir.file("real.yaml"), link = dir.file("link.yaml");
    write_file(target, "old\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Dumping through the link rewrites the file it points to and leaves the link itself a
    // symbolic link.
    ASSERT_EQ(rbtree_dump(seg.base(), link.c_str()), 3);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(read_file(target).find("key-0:"), std::string::npos);
}

/* Runs f() as an unprivileged user: directory permissions do not bind
 * root. Returns f()'s result, or -100 when the identity cannot be taken. */
template <typename F>
int64_t as_unprivileged(F f)
{
    // Without root the function just runs in this process; only root needs a child process that
    // gives up its identity.
    if (geteuid() != 0)
        return f();
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed before the user, since after setuid the process could no longer
        // change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        // Only 8 bits of an exit status reach the parent; the result is masked to 0 to 127, so
        // small counts such as 3 pass through, and 100 is kept for a failed identity change.
        _exit((int)(f() & 0x7f));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // An abnormal end of the child, such as a signal, gives -101.
    return WIFEXITED(status) ? (WEXITSTATUS(status) == 100 ? -100 : WEXITSTATUS(status)) : -101;
}

TEST(DataDump, UnwritableDirectoryFallsBackToWritingInPlace)
{
    dict_segment seg;
    temp_dir dir;
    fill(seg.base(), 3);
    std::string path = dir.file("data.yaml");
    write_file(path, "old\n");
    // The file itself stays writable for everyone, while the directory below is made read and
    // search only, so no new file can be created next to it and the dump has to fall back to
    // writing in place.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    fs::permissions(fs::path(path).parent_path(),
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                        fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
    log_capture log;
    EXPECT_EQ(as_unprivileged([&] { return rbtree_dump(seg.base(), path.c_str()); }), 3);
    EXPECT_TRUE(log.contains("[WARN]: Could not create a temporary file next to " + path))
        << log.text();
    EXPECT_TRUE(log.contains("writing it in place"));
    // The file holds the new dump, key-2 included.
    EXPECT_NE(read_file(path).find("key-2:"), std::string::npos);
}

TEST(DataDump, DumpTreeUsesTheDefaultPath)
{
    dict_segment seg;
    temp_dir dir;
    fill(seg.base(), 2);
    std::string def = dir.file("default.yaml"), other = dir.file("other.yaml");
    log_capture log;
    // With a null path, dump_tree writes to the default path and logs the entry count; it returns
    // 0 on success.
    EXPECT_EQ(dump_tree(seg.base(), nullptr, def.c_str()), 0);
    EXPECT_TRUE(log.contains("[INFO]: Dumped 2 entries to " + def));
    EXPECT_EQ(dump_tree(seg.base(), other.c_str(), def.c_str()), 0);
    EXPECT_TRUE(log.contains("[INFO]: Dumped 2 entries to " + other));
    seg.hdr()->lock_word = RWLOCK_WRITER;
    // A lock failure from the dump is passed through as -3.
    EXPECT_EQ(dump_tree(seg.base(), other.c_str(), def.c_str()), -3);
    seg.hdr()->lock_word = 0;
}

}  // namespace
