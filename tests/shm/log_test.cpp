/*
 * Log lines (format, levels, whole lines across processes), the fatal
 * consistency check, and the process title.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "shm_proctitle.h"

// Declared here so title_scenario can point the process environment at its own array before the
// title code reads it.
extern char **environ;

namespace {

// A fresh directory under /tmp whose path is held in path; the destructor removes it together with
// everything written into it.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        // mkdtemp rewrites the six X characters in place, so the template has to be a writable
        // array rather than a pointer to a literal.
        char tmpl[] = "/tmp/shm-log-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { (void)system(("rm -rf " + path).c_str()); }
};

std::vector<std::string> read_lines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Each line gets a date, a time and the bracketed level in front of the message. A message that
// already ends in a newline still gets the logger's own newline after it, which is why the pattern
// expects an empty line at the end.
TEST(LogTest, LineFormat)
{
    log_capture log(L_WARN);
    log_msg(L_WARN, "%s %s successfully added", "key", "value");
    log_msg(L_ERROR, "ends in its own newline\n");
    std::string t = log.text();
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARN\]: key value successfully added
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ERROR\]: ends in its own newline

)");
    EXPECT_TRUE(std::regex_match(t, line)) << t;
}

// names[level - 1] gives each level from L_CRIT to L_DEBUG one letter. A configured level lets
// through itself and every more severe one, so L_WARN yields "CEW".
TEST(LogTest, LevelFiltering)
{
    struct {
        int configured;
        std::string expected;
    } cases[] = {
        {L_CRIT, "C"},
        {L_WARN, "CEW"},
        {L_INFO, "CEWI"},
        {L_DEBUG, "CEWID"},
    };
    for (auto &c : cases) {
        log_capture log(c.configured);
        const char *names = "CEWID";
        for (int level = L_CRIT; level <= L_DEBUG; level++)
            log_msg(level, "<%c>", names[level - 1]);
        std::string got;
        for (const char *n = names; *n; n++)
            if (log.contains(std::string("<") + *n + ">"))
                got += *n;
        EXPECT_EQ(got, c.expected) << "log_level " << c.configured;
        // Exactly one line per message let through, so the filter writes nothing extra for the
        // suppressed levels.
        EXPECT_EQ(log.lines(), c.expected.size());
    }
}

TEST(LogTest, ClosedStreamWritesNothing)
{
    log_capture log(L_DEBUG);
    // The open stream is set aside and put back afterwards, so the capture can still read what the
    // second message writes.
    FILE *open_stream = log_fp;
    log_fp = nullptr;   /* as after log_close() */
    log_msg(L_CRIT, "nowhere");
    log_fp = open_stream;
    log_msg(L_CRIT, "somewhere");
    EXPECT_EQ(log.lines(), 1u);
    EXPECT_FALSE(log.contains("nowhere"));
}

// Two forked children each append 1500 lines of about 320 bytes to one file. Every line must parse
// as a whole line from a single child, which shows that the two writers never interleave inside a
// line. The file must also be created with mode 0600.
TEST(LogTest, TwoProcessesKeepTheirLinesWhole)
{
    temp_dir dir;
    std::string path = dir.path + "/shared.log";
    constexpr int lines_each = 1500;
    std::vector<pid_t> kids;
    for (char fill : {'A', 'B'}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child opens its own stream after the fork. It leaves through _exit, which skips
        // atexit handlers and the flushing of stdio buffers inherited from the test process.
        if (pid == 0) {
            log_open(path.c_str());
            log_level = L_DEBUG;
            std::string body(300, fill);
            for (int i = 0; i < lines_each; i++)
                log_msg(L_INFO, "%c%04d %s", fill, i, body.c_str());
            log_close();
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = read_lines(path);
    // 2 × 1500 = 3000 lines: none lost, none split in two.
    ASSERT_EQ(lines.size(), 2u * lines_each);
    std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\]: ([AB])\d{4} (A{300}|B{300}))");
    int a = 0, b = 0;
    for (auto &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, whole)) << l.substr(0, 80);
        // The letter after the level and the letter of the 300-character body must be the same
        // child's fill.
        ASSERT_EQ(m[1].str()[0], m[2].str()[0]) << "a line mixes both processes";
        (m[1].str()[0] == 'A' ? a : b)++;
    }
    EXPECT_EQ(a, lines_each);
    EXPECT_EQ(b, lines_each);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared, not the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogDeathTest, OpenFailureEndsTheProcess)
{
    // A path whose directory does not exist makes log_open exit with status 1 and report the path
    // and the system error text.
    EXPECT_EXIT(log_open("/nonexistent-dir/x.log"), ::testing::ExitedWithCode(1),
                "Could not open log file /nonexistent-dir/x.log: No such file or directory");
}

// SHM_BUG_ON logs at CRIT "BUG!" with the condition as written, the given name and a line number,
// then the process dies. The stream is set to stderr because the death test matches against
// stderr.
TEST(LogDeathTest, FailedCheckLogsBugAndAborts)
{
    int x = 2;
    EXPECT_DEATH(
        {
            log_setfp(stderr);
            log_level = L_WARN;
            SHM_BUG_ON(x > 1, "./shm_unit");
        },
        R"(\[CRIT\]: BUG! x > 1 \(\./shm_unit, line [0-9]+\))");
}

/* The title overwrites the argument area and the environment that follows it. */
static bool title_scenario()
{
    // This imitates the contiguous block holding argv and then environ. "/usr/sbin/stowd" takes 16
    // bytes with its NUL, so "-c" starts at 16, "/etc/x.conf" at 19, "HOME=/root" at 31 and
    // "PATH=/bin" at 42. With the literal's final NUL the array is 52 bytes and the strings fill
    // it exactly.
    static char area[] = "/usr/sbin/stowd\0-c\0/etc/x.conf\0HOME=/root\0PATH=/bin";
    static char *argv[] = {area, area + 16, area + 19, nullptr};
    static char *env[] = {area + 31, area + 42, nullptr};
    environ = env;
    shm_argc = 3;
    shm_argv = argv;
    // Initialisation must succeed and copy the environment strings elsewhere. env[0] then points
    // away from the area but still reads the same text, which frees the area for the title.
    bool ok = shm_init_setproctitle() == 0;
    ok = ok && env[0] != area + 31 && strcmp(env[0], "HOME=/root") == 0;
    ok = ok && strcmp(env[1], "PATH=/bin") == 0;
    shm_setproctitle("master /usr/sbin/stowd -c /etc/x.conf");
    // The title is written at the start of the area behind the "stowd: " prefix.
    ok = ok && strcmp(area, "stowd: master /usr/sbin/stowd -c /etc/x.conf") == 0;
    // argv[1] is cleared, so anything reading the argument list sees only the title.
    ok = ok && argv[1] == nullptr;
    shm_setproctitle("worker");
    ok = ok && strcmp(area, "stowd: worker") == 0;
    // A shorter title leaves every byte after it zero, not the tail of the earlier, longer title.
    for (size_t i = strlen("stowd: worker"); i < sizeof(area); i++)
        ok = ok && area[i] == '\0';
    /* the area holds sizeof(area) bytes; a long title is cut and stays zero-ended */
    shm_setproctitle("a title far longer than the whole argument area could ever hold");
    // With the 52-byte area, the cut title is 50 characters long and the last two bytes stay zero.
    ok = ok && strlen(area) == sizeof(area) - 2 && area[sizeof(area) - 1] == '\0';
    return ok;
}

TEST(ProctitleTest, TitleUsesTheWholeArgumentArea)
{
    // Runs in a child through EXPECT_EXIT because it replaces environ and overwrites process
    // memory. The child reports the scenario's result as its exit code.
    EXPECT_EXIT(_exit(title_scenario() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
