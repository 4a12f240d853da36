/*
 * Dispatcher paths that need control over the segment lock, in process on
 * a private segment. This binary is linked with --wrap for force_unlock: the
 * wrapper counts the calls and, unless `force_unlock_clears` is set,
 * leaves the lock word held, as when another process keeps taking it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "dispatch.h"
#include "log_capture.h"
#include "shm_dict.h"
#include "shm_fixture.h"
#include "shm_init.h"
#include "shm_rwlock.h"
#include "stowd_client.h"

/* force_unlock(void *) under its mangled name, as the linker sees it */
extern "C" int64_t __real__Z12force_unlockPv(void *lock);

static int force_unlock_calls = 0;
static bool force_unlock_clears = true;

extern "C" int64_t __wrap__Z12force_unlockPv(void *lock)
{
    force_unlock_calls++;
    return force_unlock_clears ? __real__Z12force_unlockPv(lock) : 0;
}

namespace {

struct laid_out_segment {
    private_segment seg{1 << 20};
    laid_out_segment() { EXPECT_EQ(init_memory(seg.base(), 1 << 20, false), 0); }
    void *base() const { return seg.base(); }
};

/* Runs handle_request on a socket pair fed with stream; the decoded answer. */
std::optional<answer> serve(void *paddr, const bytes &stream, const char *data_path = "/nonexistent")
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(write(sv[0], stream.data(), stream.size()), (ssize_t)stream.size());
    shutdown(sv[0], SHUT_WR);
    handle_request(sv[1], paddr, data_path);   /* closes sv[1] */
    bytes in;
    uint8_t buf[512];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof(buf))) > 0)
        in.insert(in.end(), buf, buf + n);
    close(sv[0]);
    return decode_answer(in);
}

class StowdDispatch : public testing::Test {
  protected:
    void SetUp() override
    {
        force_unlock_calls = 0;
        force_unlock_clears = true;
    }
    laid_out_segment seg;
    log_capture log{L_DEBUG};
};

TEST_F(StowdDispatch, FirstLockFailureForcesAndRepeats)
{
    shm_hdr(seg.base())->lock_word = RWLOCK_WRITER;   /* a writer that died */
    auto a = serve(seg.base(), frames({{A_ADD, "a", 0, "1"}, {A_ADD, "b", 0, "2"}}));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->success);
    EXPECT_EQ(a->message, affected(2));
    EXPECT_EQ(force_unlock_calls, 1);
    EXPECT_NE(log.text().find("Forcibly removing all locks and repeating"), std::string::npos);
    EXPECT_EQ(log.text().find("Gave up"), std::string::npos);
    EXPECT_EQ(get_key(seg.base(), "a", 1), 0);
    EXPECT_EQ(get_key(seg.base(), "b", 1), 0);
}

TEST_F(StowdDispatch, LaterLockFailuresAreGivenUp)
{
    force_unlock_clears = false;
    shm_hdr(seg.base())->lock_word = RWLOCK_WRITER;
    auto a = serve(seg.base(), frames({{A_ADD, "a", 0, "1"}, {A_GET, "b"}}));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->success);
    EXPECT_FALSE(a->message);
    EXPECT_EQ(force_unlock_calls, 1);   /* once per connection */
    std::string text = log.text();
    size_t forced = 0, gave_up = 0;
    for (size_t at = 0; (at = text.find("Forcibly removing all locks", at)) != std::string::npos; at++)
        forced++;
    for (size_t at = 0; (at = text.find("Could not forcibly remove a lock. Gave up.", at)) != std::string::npos; at++)
        gave_up++;
    EXPECT_EQ(forced, 1u);
    EXPECT_EQ(gave_up, 2u);
    EXPECT_EQ(shm_hdr(seg.base())->lock_word, RWLOCK_WRITER);
}

TEST_F(StowdDispatch, AnswerStepsForceTheLockOnTheirOwn)
{
    /* the INFO and HASH of the answer force the lock whatever the requests did */
    force_unlock_clears = false;
    shm_hdr(seg.base())->lock_word = RWLOCK_WRITER;
    auto held = serve(seg.base(), frames({{A_INFO}, {A_HASH}}));
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->success);
    EXPECT_EQ(held->message, affected(0));
    EXPECT_FALSE(held->has_info);   /* statistics unavailable: left out */
    EXPECT_EQ(held->hashsum, "");   /* both attempts failed */
    EXPECT_EQ(force_unlock_calls, 2);

    force_unlock_clears = true;
    auto freed = serve(seg.base(), frames({{A_INFO}, {A_HASH}}));
    ASSERT_TRUE(freed);
    EXPECT_TRUE(freed->has_info);
    EXPECT_EQ(freed->bytes_total, 1 << 20);
    EXPECT_EQ(freed->hashsum, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(force_unlock_calls, 3);   /* the statistics freed it; the hash needed none */
}

TEST_F(StowdDispatch, UnknownActionCountsNothing)
{
    auto alone = serve(seg.base(), frames({{10, "k"}}));
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->success);
    EXPECT_FALSE(alone->message);
    EXPECT_NE(log.text().find("Unknown action :10"), std::string::npos);

    auto mixed = serve(seg.base(), frames({{0, "k"}, {A_GET, "k"}, {A_ADD, "k", 0, "v"}}));
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(mixed->success);
    EXPECT_EQ(mixed->message, affected(1));
    EXPECT_NE(log.text().find("Unknown action :0"), std::string::npos);
}

TEST_F(StowdDispatch, UndecodableFrameEndsTheBatch)
{
    bytes s = frames({{A_ADD, "a", 0, "1"}});
    append_frame(s, bytes{0xFF, 0xFF, 0xFF});   /* not a message */
    bytes more = frames({{A_ADD, "b", 0, "2"}});
    s.insert(s.end(), more.begin(), more.end());
    auto a = serve(seg.base(), s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->message, affected(1));
    EXPECT_NE(log.text().find("[ERROR]: Could not process message. Skipped"), std::string::npos);
    EXPECT_EQ(get_key(seg.base(), "b", 1), -4);
}

}  // namespace
