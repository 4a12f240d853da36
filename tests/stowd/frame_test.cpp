/*
 * Frame reader and the wire encoding, in process: the stream comes from a
 * memory file, read through the same block reads as a socket.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame.h"
#include "stowd_client.h"

namespace {

/* Every body the reader yields from stream. */
std::vector<bytes> read_all(const bytes &stream)
{
    int fd = memfd_create("frames", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, stream.data(), stream.size()), (ssize_t)stream.size());
    lseek(fd, 0, SEEK_SET);
    frame_reader r;
    frame_reader_init(&r, fd);
    std::vector<bytes> out;
    const uint8_t *body;
    size_t len;
    while (frame_next(&r, &body, &len) == 1)
        out.emplace_back(body, body + len);
    close(fd);
    return out;
}

bytes body_of(size_t len, uint8_t fill) { return bytes(len, fill); }

/* Frames of filler bodies so that the stream is exactly `at` bytes long. */
void pad_to(bytes &stream, size_t at, std::vector<bytes> &expect)
{
    while (stream.size() < at) {
        size_t room = at - stream.size();
        size_t len = room - 2 > 1000 ? 1000 : room - 2;
        bytes b = body_of(len, (uint8_t)(0x40 + expect.size()));
        append_frame(stream, b);
        expect.push_back(b);
    }
}

TEST(StowdFrame, WorkedExampleEncoding)
{
    bytes stream = frames({request{A_GET, "abc", K_STRING}});
    EXPECT_EQ(stream, (bytes{0x00, 0x09, 0x08, 0x01, 0x12, 0x03, 0x61, 0x62, 0x63, 0x18, 0x01}));
    auto got = read_all(stream);
    ASSERT_EQ(got.size(), 1u);
    SharedDict__SendInfo *m = shared_dict__send_info__unpack(nullptr, got[0].size(), got[0].data());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->action, SHARED_DICT__SEND_INFO__ACTION__GET);
    EXPECT_STREQ(m->key, "abc");
    EXPECT_EQ(m->ktype, SHARED_DICT__SEND_INFO__KEY_TYPE__STRING);
    shared_dict__send_info__free_unpacked(m, nullptr);
}

TEST(StowdFrame, SchemaFieldNumbersAndTypes)
{
    /* every field once, as the wire format fixes it */
    bytes body = encode_body(request{A_SET, "k", K_IPADDR, "v", 300});
    EXPECT_EQ(body, (bytes{0x08, 0x03, 0x12, 0x01, 'k', 0x18, 0x02, 0x22, 0x01, 'v', 0x28, 0xAC, 0x02}));
    SharedDict__InfoData info = SHARED_DICT__INFO_DATA__INIT;
    info.pages_total = 1, info.pages_free = 2, info.bytes_total = 3, info.bytes_alloc = 4,
    info.bytes_used = 5;
    SharedDict__RecvInfo ans = SHARED_DICT__RECV_INFO__INIT;
    ans.success = 1;
    ans.message = const_cast<char *>("m");
    ans.info = &info;
    ans.hashsum = const_cast<char *>("h");
    bytes out(shared_dict__recv_info__get_packed_size(&ans));
    shared_dict__recv_info__pack(&ans, out.data());
    EXPECT_EQ(out, (bytes{0x08, 0x01, 0x12, 0x01, 'm', 0x1A, 0x0A, 0x08, 1, 0x10, 2, 0x18, 3,
                          0x20, 4, 0x28, 5, 0x2A, 0x01, 'h'}));
}

TEST(StowdFrame, FramesAroundTheBlockBoundary)
{
    /* the probe frame starts at `at`: its length bytes or body straddle 2048 */
    for (size_t at : {2030u, 2045u, 2046u, 2047u, 2048u}) {
        for (size_t len : {1u, 10u, 2048u}) {
            bytes stream;
            std::vector<bytes> expect;
            pad_to(stream, at, expect);
            bytes probe = body_of(len, 0xEE);
            append_frame(stream, probe);
            expect.push_back(probe);
            bytes tail = body_of(3, 0x11);
            append_frame(stream, tail);
            expect.push_back(tail);
            EXPECT_EQ(read_all(stream), expect) << "at " << at << " len " << len;
        }
    }
}

TEST(StowdFrame, OverlongLengthDropsOnlyItsTwoBytes)
{
    bytes stream{0x08, 0x01};   /* 2049 */
    bytes b = body_of(5, 0x22);
    append_frame(stream, b);
    EXPECT_EQ(read_all(stream), std::vector<bytes>{b});

    bytes big{0xFF, 0xFF};   /* 65535, then 2048 is still taken */
    bytes max = body_of(2048, 0x33);
    append_frame(big, max);
    EXPECT_EQ(read_all(big), std::vector<bytes>{max});
}

TEST(StowdFrame, IncompleteEndAndEmptyBodies)
{
    bytes b = body_of(4, 0x55);
    struct {
        const char *name;
        bytes stream;
        std::vector<bytes> expect;
    } cases[] = {
        {"empty stream", {}, {}},
        {"lone length byte", {0x00}, {}},
        {"frame then lone byte", [&] { bytes s; append_frame(s, b); s.push_back(0); return s; }(), {b}},
        {"short body", {0x00, 0x05, 1, 2, 3}, {}},
        {"zero length", {0x00, 0x00}, {bytes{}}},
    };
    for (auto &c : cases)
        EXPECT_EQ(read_all(c.stream), c.expect) << c.name;

    /* a body cut short by the end of input after a block boundary */
    bytes s;
    std::vector<bytes> expect;
    pad_to(s, 2040, expect);
    s.push_back(0x01);
    s.push_back(0x00);   /* 256 bytes announced, 6 + 10 present */
    s.insert(s.end(), 16, 0x77);
    EXPECT_EQ(read_all(s), expect);
}

}  // namespace
