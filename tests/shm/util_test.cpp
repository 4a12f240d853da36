/*
 * Helpers of the segment core: digit parsing, suffixes, bounded copies,
 * hex dumps, descriptor I/O, and the pointer list's order.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "shm_llist.h"
#include "shm_util.h"

namespace {

TEST(UtilTest, ShmAtoi)
{
    struct {
        std::string text;
        int64_t value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", -1},
        {"9223372036854775810", -1},
        {"92233720368547758070", -1},
        {"", -1},
        {"12a", -1},
        {"-5", -1},
        {" 5", -1},
    };
    // The table fixes shm_atoi's contract: leading zeros are allowed, while an empty string, any
    // sign, space or letter, and any value above INT64_MAX all give -1. One past INT64_MAX shows
    // that overflow in the last digit alone is caught.
    for (auto &c : cases)
        EXPECT_EQ(shm_atoi(c.text.data(), c.text.size()), c.value) << "'" << c.text << "'";
    // Only the first len bytes are parsed, so a prefix of a longer buffer converts on its own:
    // with len 3, "123456" gives 123.
    EXPECT_EQ(shm_atoi("123456", 3), 123) << "only len digits count";
}

TEST(UtilTest, EndsWith)
{
    struct {
        std::string s, suffix;
        bool terminated;   /* lengths count the zero byte */
        int result;
    } cases[] = {
        {"/var/run/", "/", false, 0},  {"/var/run/", "/", true, 0},   {"run", "/var/run", false, -1},
        {"stowd.pid", ".pid", false, 0}, {"stowd.pid", ".sock", false, 1}, {"a", "a", false, 0},
        {"abc", "abc", true, 0},       {"abc", "xbc", false, 1},
    };
    for (auto &c : cases) {
        // Each pair is checked with the lengths as given, or with one added to both, so ends_with
        // must give the same answer either way. A match gives 0, a mismatch 1, and a suffix longer
        // than the string -1.
        size_t extra = c.terminated ? 1 : 0;
        EXPECT_EQ(ends_with(c.s.c_str(), c.s.size() + extra, c.suffix.c_str(), c.suffix.size() + extra), c.result)
            << c.s << " / " << c.suffix;
    }
}

TEST(UtilTest, CpystrnBoundsAndTerminates)
{
    struct {
        const char *src;
        size_t n;
        std::string out;
        size_t end;   /* offset of the returned address */
    } cases[] = {
        {"hello", 1, "", 0}, {"hello", 3, "he", 2}, {"hello", 6, "hello", 5},
        {"hi", 10, "hi", 2}, {"", 4, "", 0},
    };
    // For every n above zero, shm_cpystrn copies at most n-1 characters, writes a zero byte after
    // them and returns that byte's address. For example, "hello" with n=3 leaves "he" and returns
    // dst+2, and dst[n] must keep its filler.
    for (auto &c : cases) {
        char dst[16];
        memset(dst, 'x', sizeof dst);
        char *end = shm_cpystrn(dst, c.src, c.n);
        EXPECT_EQ(std::string(dst), c.out) << c.src << " n=" << c.n;
        EXPECT_EQ((size_t)(end - dst), c.end) << c.src << " n=" << c.n;
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(dst[c.n], 'x') << "nothing written past n";
    }
    char dst[4] = {'x', 'x', 'x', 'x'};
    // With n = 0 there is no room even for the zero byte, so the call writes nothing and returns
    // dst itself.
    EXPECT_EQ(shm_cpystrn(dst, "abc", 0), dst);
    EXPECT_EQ(dst[0], 'x') << "n = 0 writes nothing";
}

TEST(UtilTest, SmallStringHelpers)
{
    char out[8] = {};
    const unsigned char bytes[] = {0xAB, 0x01, 0x00, 0xFF};
    // Each input byte becomes two lowercase hex digits, and the returned pointer is just past the
    // last digit. Four bytes fill all eight characters of out, which is why the compare uses an
    // explicit length.
    EXPECT_EQ(shm_hex_dump(out, bytes, 4), out + 8);
    EXPECT_EQ(std::string(out, 8), "ab0100ff");

    EXPECT_EQ(strllen("abcdef", 3), 3u);
    EXPECT_EQ(strllen("ab", 10), 2u);

    char line[] = "first\nsecond\n";
    // chompl cuts at the first newline within len bytes and returns the same buffer. With len 2,
    // the newline at offset 3 of "abc\n" is never seen.
    EXPECT_STREQ(chompl(line, sizeof line), "first");
    char no_nl[] = "abc\n";
    EXPECT_STREQ(chompl(no_nl, 2), "abc\n") << "only the first len bytes are searched";

    EXPECT_EQ(mkstr("abc").len, 3u);
    // A null pointer yields a string of length 0.
    EXPECT_EQ(mkstr(nullptr).len, 0u);
}

TEST(UtilTest, ReadnAndWritenOnASocket)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string payload(200000, 'z');   /* larger than the socket buffer */
    // The writer blocks until the reader drains the socket, so both shm_writen and shm_readn must
    // keep looping over partial transfers. A zero-length write returns 0 without touching the
    // socket.
    std::thread writer([&] {
        EXPECT_EQ(shm_writen(sv[0], payload.data(), payload.size()), (ssize_t)payload.size());
        EXPECT_EQ(shm_writen(sv[0], payload.data(), 0), 0);
        close(sv[0]);
    });
    std::string got(payload.size() + 100, '\0');
    EXPECT_EQ(shm_readn(sv[1], got.data(), 100000), 100000);
    EXPECT_EQ(shm_readn(sv[1], got.data() + 100000, 0), 0);
    // This asks for 100 bytes more than remain and gets the 100000 that are left once the writer
    // closes its end. A short count therefore marks end of input, not an error.
    EXPECT_EQ(shm_readn(sv[1], got.data() + 100000, 100100), 100000) << "short only at end of input";
    writer.join();
    got.resize(payload.size());
    EXPECT_EQ(got, payload);
    // An invalid descriptor gives -1, which is distinct from the 0 of an empty request.
    EXPECT_EQ(shm_readn(-1, got.data(), 1), -1);
    close(sv[1]);

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    // Writing to a socket whose peer has closed would otherwise raise SIGPIPE and kill the test
    // process. With the signal ignored, the write fails and shm_writen reports -1.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(shm_writen(sv[0], "x", 1), -1) << "peer gone";
    close(sv[0]);
}

TEST(LlistTest, FetchesNewestFirstAcrossBlocks)
{
    shm_llist list = {};
    EXPECT_EQ(shm_llist_fetch(&list), nullptr);
    for (uintptr_t i = 1; i <= 1025; i++)
        shm_llist_push(&list, reinterpret_cast<void *>(i));
    ASSERT_NE(list.head, nullptr);
    ASSERT_NE(list.head->older, nullptr) << "1025 pushes start a second block";
    EXPECT_EQ(list.head->count, 1u);
    EXPECT_EQ(list.head->older->count, 1024u);
    EXPECT_EQ(list.head->older->newer, list.head);
    // Fetch returns pointers newest first and crosses from the head block into the older one
    // without a gap. After the last pointer it returns null.
    for (uintptr_t i = 1025; i >= 1; i--)
        ASSERT_EQ(shm_llist_fetch(&list), reinterpret_cast<void *>(i));
    EXPECT_EQ(shm_llist_fetch(&list), nullptr);
    shm_llist_clear(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.cursor, nullptr);
    shm_llist_push(&list, &list);
    EXPECT_EQ(shm_llist_fetch(&list), &list) << "a cleared list is usable again";
    shm_llist_clear(&list);
}

}  // namespace
