/*
 * Segment lock: the word's transitions, give-up behaviour, forced unlock,
 * and mutual exclusion between processes on a real System V segment.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "shm_fixture.h"
#include "shm_rwlock.h"

namespace {

// Each row gives the word before, the return value and the word after. Readers are counted in the
// word and RWLOCK_WRITER marks the writer, so a read lock on 2 readers leaves 3. Unlocking or
// forcing a free word returns -4 and leaves it at 0.
TEST(RwlockTest, WordTransitions)
{
    shm_test_process_init();
    struct {
        const char *what;
        int64_t (*op)(void *);
        uint64_t before;
        int64_t result;
        uint64_t after;
    } cases[] = {
        {"write lock on free", rwlock_wlock, 0, 0, RWLOCK_WRITER},
        {"read lock on free", rwlock_rlock, 0, 0, 1},
        {"read lock on readers", rwlock_rlock, 2, 0, 3},
        {"unlock a reader of three", rwlock_unlock, 3, 0, 2},
        {"unlock the writer", rwlock_unlock, RWLOCK_WRITER, 0, 0},
        {"unlock the last reader", rwlock_unlock, 1, 0, 0},
        {"unlock a free word", rwlock_unlock, 0, -4, 0},
        {"force on free", force_unlock, 0, -4, 0},
        {"force on readers", force_unlock, 5, 0, 0},
        {"force on writer", force_unlock, RWLOCK_WRITER, 0, 0},
    };
    for (auto &c : cases) {
        // The word gets the 8-byte alignment that atomic operations on a 64-bit value need.
        alignas(8) uint64_t word = c.before;
        EXPECT_EQ(c.op(&word), c.result) << c.what;
        EXPECT_EQ(word, c.after) << c.what;
    }
}

/* Every pass fails: the operation gives up with -3 and leaves the word. */
TEST(RwlockTest, GivesUpAfterItsPasses)
{
    shm_test_process_init();
    struct {
        const char *what;
        int64_t (*op)(void *);
        uint64_t held;
    } cases[] = {
        {"read lock against a writer", rwlock_rlock, RWLOCK_WRITER},
        {"write lock against one reader", rwlock_wlock, 1},
        {"write lock against a writer", rwlock_wlock, RWLOCK_WRITER},
    };
    for (uint64_t cpus : {(uint64_t)1, (uint64_t)2}) {
        // cpu_count is global state read by the lock code; it is restored after each pass so that
        // later tests see the real count.
        uint64_t saved = cpu_count;
        cpu_count = cpus;   /* single-processor hosts sleep at once; others spin first */
        for (auto &c : cases) {
            alignas(8) uint64_t word = c.held;
            // Giving up returns -3 and leaves the word as it was; a write lock fails even against
            // a single reader.
            EXPECT_EQ(c.op(&word), -3) << c.what << " cpus=" << cpus;
            EXPECT_EQ(word, c.held) << c.what << " cpus=" << cpus;
        }
        cpu_count = saved;
    }
}

// The writer makes a equal to b again only at the end of each locked section, so a reader that
// sees them differ has overlapped a write.
struct shared_pair {
    uint64_t a;
    uint64_t b;
    uint64_t writes;
};

static void *pair_of(void *base)
{
    return static_cast<char *>(base) + shm_hdr(base)->data_off;
}

/* Readers must never see the writer's two stores half done. */
TEST(RwlockTest, ReadersAndWriterAcrossProcesses)
{
    // A System V segment stays attached in the children after fork, so all processes share the
    // pair and the lock word.
    sysv_segment seg;
    ASSERT_NE(seg.base(), nullptr);
    void *base = seg.base();
    auto *pair = static_cast<shared_pair *>(pair_of(base));
    *pair = {};

    constexpr int readers = 3, rounds = 3000;
    std::vector<pid_t> kids;
    for (int r = 0; r < readers; r++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < rounds; i++) {
                // A read lock that gives up skips the round rather than counting as a fault.
                if (rwlock_rlock(base) != 0)
                    continue;
                volatile shared_pair *p = pair;
                uint64_t a = p->a;
                // The empty asm with a memory clobber widens the gap between the two reads, and
                // volatile forces each read from memory, so an overlapping write would be seen.
                for (int spin = 0; spin < 50; spin++)
                    __asm__ __volatile__("" ::: "memory");
                if (p->b != a)
                    bad = 1;
                if (rwlock_unlock(base) != 0)
                    bad = 1;
            }
            // _exit leaves the child without running the test framework's exit handlers; the
            // parent reads only the status.
            _exit(bad ? 1 : 0);
        }
        kids.push_back(pid);
    }
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int done = 0;
        for (int i = 0; i < rounds; i++) {
            if (rwlock_wlock(base) != 0)
                continue;
            volatile shared_pair *p = pair;
            p->a = p->a + 1;
            for (int spin = 0; spin < 50; spin++)
                __asm__ __volatile__("" ::: "memory");
            p->b = p->a;
            p->writes = p->writes + 1;
            done++;
            rwlock_unlock(base);
        }
        // Status 2 means the writer never once got the lock.
        _exit(done > 0 ? 0 : 2);
    }
    kids.push_back(writer);

    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
    }
    // Every child released what it took, so the word is back to 0.
    EXPECT_EQ(shm_hdr(base)->lock_word, 0u);
    EXPECT_EQ(pair->a, pair->b);
    EXPECT_GT(pair->writes, 0u);
}

/* A reader that died holding its lock blocks the writer until the word is forced free. */
TEST(RwlockTest, DeadReaderBlocksWriterUntilForcedUnlock)
{
    sysv_segment seg;
    ASSERT_NE(seg.base(), nullptr);
    void *base = seg.base();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(rwlock_rlock(base) == 0 ? 0 : 1);   /* exits without releasing */
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The dead child left one reader in the count, and nothing else takes it back.
    ASSERT_EQ(shm_hdr(base)->lock_word, 1u);

    EXPECT_EQ(rwlock_wlock(base), -3);
    EXPECT_EQ(shm_hdr(base)->lock_word, 1u);
    EXPECT_EQ(force_unlock(base), 0);
    // A second force finds the word free and returns -4.
    EXPECT_EQ(force_unlock(base), -4);
    EXPECT_EQ(rwlock_wlock(base), 0);
    EXPECT_EQ(shm_hdr(base)->lock_word, RWLOCK_WRITER);
    EXPECT_EQ(rwlock_unlock(base), 0);
    EXPECT_EQ(shm_hdr(base)->lock_word, 0u);
}

}  // namespace
