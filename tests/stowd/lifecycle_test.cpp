/*
 * The daemon as operators run it: daemon mode and -D, peer credentials,
 * worker restart, shutdown, signals, stale socket, single instance, purge.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ctime>

#include "stowd_harness.h"

using namespace stowd_test;

namespace {

// The nobody tests expect the host's nobody account to have uid 65534 and its group gid 65534.
// ConfiguredUserAndRootAreServed checks file, process and segment owners against these values.
constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

// Builds a daemon-mode config: a master process with a separate worker and a PID file. With no
// user set, only root peers are served (see WithoutUserOnlyRootIsServed).
daemon_config in_background(const std::string &user = "")
{
    daemon_config c;
    c.daemon_mode = true;
    c.user = user;
    return c;
}

// The text in extra is added to the config file as given, for example the purge settings.
// daemon_mode keeps its default, which these tests run as -D.
daemon_config in_foreground(const std::string &extra)
{
    daemon_config c;
    c.extra = extra;
    return c;
}

/*
 * Connects as (uid, gid) from a child process and sends one SET of key.
 * Returns the number of answer bytes the child read (at most 200), or -1
 * when it could not connect or send.
 */
int send_as(const std::string &sock, uid_t uid, gid_t gid, const std::string &key)
{
    // Credentials are changed only in a forked child, so the test process keeps its own ids.
    // Changing to other ids with setresuid requires the test to run privileged.
    pid_t child = fork();
    if (child == 0) {
        // Supplementary groups and the gid are dropped before the uid, because once the uid is
        // dropped the process may no longer change its gid. Exit codes 253 to 255 lie above 200,
        // so the parent can tell them from a byte count.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(255);
        int fd = connect_to(sock);
        if (fd < 0)
            _exit(254);
        /* a refused peer may find the connection closed before it writes */
        signal(SIGPIPE, SIG_IGN);
        bytes req = frames({{A_SET, key, 0, "v"}});
        // A refused peer may be closed while it writes, so EPIPE and ECONNRESET still count as
        // sent. Any other error ends the child with 253.
        if (write(fd, req.data(), req.size()) < 0 && errno != EPIPE && errno != ECONNRESET)
            _exit(253);
        // Closing the write half signals end of input, so the daemon can answer the batch. The
        // read loop then runs until the daemon closes the connection.
        shutdown(fd, SHUT_WR);
        size_t total = 0;
        uint8_t buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            total += (size_t)n;
        // An exit status holds only 8 bits, so the byte count is capped at 200, which stays below
        // the failure codes used above.
        _exit((int)std::min<size_t>(total, 200));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A status above 200 means the child failed before sending, so the case is failed rather than
    // counted as a refusal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 200) {
        ADD_FAILURE() << "peer child ended with wait status " << status;
        return -1;
    }
    return WEXITSTATUS(status);
}

// served states whether the daemon should both answer this uid/gid pair and carry out its SET.
struct peer_case {
    uid_t uid;
    gid_t gid;
    bool served;
};

void check_peers(stowd_daemon &d, const std::vector<peer_case> &cases)
{
    for (const peer_case &c : cases) {
        // Each case gets its own key, for example uid 65534 with gid 0 gives "peer-65534-0". This
        // keeps one case's SET from satisfying another's check.
        std::string key = "peer-" + std::to_string(c.uid) + "-" + std::to_string(c.gid);
        SCOPED_TRACE(key);
        int got = send_as(d.sock, c.uid, c.gid, key);
        ASSERT_GE(got, 0) << "the child could not connect";
        /* the next answered request orders this check after the daemon's work */
        ASSERT_TRUE(d.batch({{A_GET, key}}));
        // The lookup reads the shared segment directly, not through the socket. It is ordered by
        // the answered GET above.
        bool stored = lookup(d.segment(), key).has_value();
        // This matches the credential part of the daemon's warning line for the refused peer.
        std::string creds = "EUID=" + std::to_string(c.uid) + ", EGID=" + std::to_string(c.gid);
        if (c.served) {
            EXPECT_GT(got, 0);
            EXPECT_TRUE(stored);
            EXPECT_TRUE(d.log_has("[INFO]: Connected peer creds: PID=")) ;
        } else {
            EXPECT_EQ(got, 0) << "a refused peer gets no answer";
            EXPECT_FALSE(stored) << "nothing of a refused peer is carried out";
            EXPECT_TRUE(d.log_has("[WARN]: Connected peer creds: PID="));
            EXPECT_TRUE(d.log_has(creds));
            EXPECT_TRUE(d.log_has("[WARN]: Unauthorized connection attempt. Connection refused"));
        }
    }
}

// Without a configured user, only uid 0 with gid 0 is served. Root's uid with gid 65534, or gid 0
// with uid 65534, is refused.
TEST(StowdPeers, WithoutUserOnlyRootIsServed)
{
    stowd_daemon d(in_background());
    ASSERT_TRUE(d.start()) << read_file(d.out);
    check_peers(d, {{0, 0, true}, {NOBODY, NOGROUP, false}, {0, NOGROUP, false}, {NOBODY, 0, false}});
    /* a refused peer is closed without reading: its SET never shows up */
    EXPECT_FALSE(d.log_has("Key peer-65534-65534 successfully"));
}

TEST(StowdPeers, ConfiguredUserAndRootAreServed)
{
    // With user nobody, a peer is served when its uid and its gid are each either 0 or 65534. Any
    // case with a 1 in either id is refused.
    stowd_daemon d(in_background("nobody"));
    ASSERT_TRUE(d.start()) << read_file(d.out);
    check_peers(d, {{0, 0, true}, {NOBODY, NOGROUP, true}, {NOBODY, 0, true}, {0, NOGROUP, true},
                    {1, 1, false}, {NOBODY, 1, false}, {1, NOGROUP, false}});
    /* the daemon runs as the user and owns what it created */
    struct stat st;
    ASSERT_EQ(stat(d.data.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NOBODY);
    ASSERT_EQ(stat((d.dir + "/log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NOBODY);
    // The worker's /proc directory is owned by the uid its process runs as.
    ASSERT_EQ(stat(("/proc/" + std::to_string(d.worker())).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NOBODY);
    shmid_ds ds;
    // The segment is checked through the id it had at start. Its owner must be the user and its
    // mode must allow only that owner, 0600.
    ASSERT_EQ(shmctl(d.started_segment(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.uid, NOBODY);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
}

TEST(StowdLifecycle, DaemonModeTitlesPidFileAndSigterm)
{
    stowd_daemon d(in_background());
    ASSERT_TRUE(d.start()) << read_file(d.out);
    pid_t master = d.master(), worker = d.worker();
    int seg_id = d.started_segment();
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(segment_exists(seg_id));
    EXPECT_EQ(d.read_pid_file(), (long)master);
    // rfind with position 0 matches only at the start, so this tests that the title begins with
    // the binary and config path.
    EXPECT_EQ(cmdline(master).rfind(std::string("stowd: master ") + STOWD_BINARY + " -c " + d.conf, 0), 0u)
        << cmdline(master);
    EXPECT_EQ(cmdline(worker).rfind("stowd: worker", 0), 0u) << cmdline(worker);

    // Both SETs count as affected, one string key and one network key.
    ASSERT_EQ(d.batch({{A_SET, "kept", 0, "yes"}, {A_SET, "10.9.0.0/16", K_IPADDR, "net"}})->message,
              affected(2));
    // stop returns the master's wait status after sending SIGTERM.
    int status = d.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(alive(worker));
    EXPECT_EQ(access(d.pid.c_str(), F_OK), -1) << "PID file removed";
    EXPECT_FALSE(segment_exists(seg_id)) << "segment removed";
    // The shutdown dump writes each entry as a YAML key with an indented value line, for networks
    // as well.
    std::string data = read_file(d.data);
    EXPECT_NE(data.find("kept:\n  value: yes"), std::string::npos) << data;
    EXPECT_NE(data.find("10.9.0.0/16:\n  value: net"), std::string::npos) << data;
    for (const char *line : {"[WARN]: Master got terminating signal. Exiting...",
                             "[WARN]: Worker: got terminating signal. Exiting...",
                             "[INFO]: Dumped 2 entries",
                             "[WARN]: Worker exited normally with status: 0",
                             "[DEBUG]: Leaving loop because sigsent is set",
                             "[DEBUG]: Shared memory successfully detached."})
        EXPECT_TRUE(d.log_has(line)) << line;

    /* the next start loads the saved dictionary back */
    ASSERT_TRUE(d.start()) << read_file(d.out);
    EXPECT_TRUE(d.wait_log("[INFO]: Loaded 2 entries"));
    EXPECT_EQ(lookup(d.segment(), "kept")->value, "yes");
    EXPECT_TRUE(address_listed(d.segment(), "10.9.8.7"));
}

TEST(StowdLifecycle, KilledWorkerIsRestartedWithTheSegmentIntact)
{
    stowd_daemon d(in_background());
    ASSERT_TRUE(d.start()) << read_file(d.out);
    std::vector<request> adds;
    for (int i = 0; i < 200; i++)
        adds.push_back({A_SET, "10.0." + std::to_string(i) + ".1", K_IPADDR, "blacklisted"});
    adds.push_back({A_SET, "plain", 0, "string"});
    ASSERT_EQ(d.batch(adds)->message, affected(201));
    pid_t old = d.worker();
    ASSERT_GT(old, 0);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    // The master starts a new worker. Readiness means a live worker pid different from the killed
    // one.
    ASSERT_TRUE(wait_until([&] { pid_t w = d.worker(); return w > 0 && w != old; }));
    EXPECT_TRUE(d.wait_log("[WARN]: Worker terminated by signal: Killed"));
    EXPECT_EQ(d.master(), d.read_pid_file());
    /* nothing was saved (the worker was killed): the entries are the segment's */
    EXPECT_EQ(read_file(d.data), "");
    // Both GETs are counted, so the new worker answers from the segment the old one filled.
    auto a = d.batch({{A_GET, "plain"}, {A_GET, "10.0.199.1", K_IPADDR}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->message, affected(2));
    for (int i = 0; i < 200; i++)
        EXPECT_TRUE(address_listed(d.segment(), "10.0." + std::to_string(i) + ".1")) << i;
    EXPECT_EQ(lookup(d.segment(), "plain")->value, "string");
}

/* Targets of the open descriptors of pid. */
std::vector<std::string> open_files(pid_t pid)
{
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    // The error_code overloads make a vanished process yield an empty list instead of throwing. A
    // descriptor closed between listing and readlink is skipped.
    for (auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code lec;
        auto target = std::filesystem::read_symlink(e.path(), lec);
        if (!lec)
            out.push_back(target.string());
    }
    return out;
}

bool has_open(pid_t pid, const std::string &path)
{
    for (auto &f : open_files(pid))
        if (f == path)
            return true;
    return false;
}

TEST(StowdLifecycle, Sigusr1ReopensTheLogInMasterAndWorker)
{
    stowd_daemon d(in_background());
    ASSERT_TRUE(d.start()) << read_file(d.out);
    pid_t master = d.master(), worker = d.worker();
    std::string rotated = d.log + ".1";
    ASSERT_EQ(rename(d.log.c_str(), rotated.c_str()), 0);   /* what logrotate does */
    // A rename leaves open descriptors pointing at the renamed file, so before the signal both
    // processes still hold the ".1" path.
    ASSERT_TRUE(has_open(master, rotated));
    ASSERT_TRUE(has_open(worker, rotated));
    ASSERT_EQ(kill(master, SIGUSR1), 0);
    EXPECT_TRUE(wait_until([&] {
        return has_open(master, d.log) && has_open(worker, d.log) && !has_open(master, rotated) &&
               !has_open(worker, rotated);
    })) << "both processes write to the new file";
    // The master logs the forwarding before either process reopens, so that line lands in the
    // rotated file.
    EXPECT_NE(read_file(rotated).find("[DEBUG]: Sending SIGUSR1 to the child: " + std::to_string(worker)),
              std::string::npos);
    ASSERT_TRUE(d.batch({{A_GET, "x"}}));
    EXPECT_TRUE(d.wait_log("Key x is missing"));
    // Reopening must not restart the worker; its pid stays the same.
    EXPECT_EQ(d.worker(), worker) << "the worker was not restarted";
}

TEST(StowdLifecycle, SighupOnlyLogs)
{
    stowd_daemon d(in_background());
    ASSERT_TRUE(d.start()) << read_file(d.out);
    pid_t master = d.master(), worker = d.worker();
    ASSERT_EQ(d.batch({{A_SET, "k", 0, "v"}})->message, affected(1));
    // The number of "Loaded" lines before the signals is kept, to prove later that SIGHUP caused
    // no reload.
    size_t loads = d.log_count("Loaded");
    ASSERT_EQ(kill(master, SIGHUP), 0);
    EXPECT_TRUE(d.wait_log("[WARN]: Got SIGHUP. Currently unused"));
    ASSERT_EQ(kill(worker, SIGHUP), 0);
    EXPECT_TRUE(d.wait_log("[WARN]: Worker: got SIGHUP signal. Currenty no action."));
    auto a = d.batch({{A_GET, "k"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->message, affected(1));
    EXPECT_EQ(d.master(), master);
    EXPECT_EQ(d.worker(), worker);
    EXPECT_FALSE(d.log_has("Worker exited"));
    EXPECT_EQ(d.log_count("Loaded"), loads);   /* no reload on SIGHUP */
}

TEST(StowdLifecycle, ForegroundModeKeepsTheSegment)
{
    stowd_daemon d;
    ASSERT_TRUE(d.start()) << read_file(d.out);
    // The default config runs with -D. The master then serves requests itself, with no child
    // process and no PID file.
    EXPECT_EQ(cmdline(d.master()).rfind(std::string("stowd: master ") + STOWD_BINARY + " -D -c ", 0), 0u);
    EXPECT_TRUE(children_of(d.master()).empty()) << "no separate worker";
    EXPECT_EQ(access(d.pid.c_str(), F_OK), -1) << "no PID file";
    ASSERT_EQ(d.batch({{A_SET, "fg", 0, "v"}})->message, affected(1));
    int status = d.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Unlike the daemon-mode shutdown, which removes the segment, a -D exit leaves the segment in
    // place. The dump still happens.
    EXPECT_TRUE(segment_exists(d.started_segment())) << "the segment stays after -D";
    EXPECT_NE(read_file(d.data).find("fg:\n  value: v"), std::string::npos);
}

TEST(StowdLifecycle, StaleSocketFileIsReplaced)
{
    stowd_daemon d;
    std::filesystem::create_directories(d.dir + "/run");
    // bind creates the socket file and close leaves it behind with no listener, so connecting to
    // it must fail before the daemon starts.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);   /* a bound socket nobody listens on */
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, d.sock.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    close(stale);
    ASSERT_EQ(connect_to(d.sock), -1);
    ASSERT_TRUE(d.start()) << read_file(d.out) << d.log_text();
    auto r = d.batch({{A_SET, "k", 0, "v"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, affected(1));
}

TEST(StowdLifecycle, SecondInstanceIsRefused)
{
    stowd_daemon d(in_background());
    ASSERT_TRUE(d.start()) << read_file(d.out);
    std::string expect = "Stowd is already running with pid: ";
    // Both a plain -h and a full -D start are refused while an instance runs. Without a running
    // daemon, -h exits 0 (see StartFailuresEndWithStatusOne).
    for (auto args : {std::vector<std::string>{"-h"}, std::vector<std::string>{"-D", "-c", d.conf}}) {
        truncate(d.out.c_str(), 0);
        // The check happens before -h is handled, so even the help request exits with status 1.
        EXPECT_EQ(d.run_to_end(args), 1) << args[0];
        std::string out = read_file(d.out);
        EXPECT_EQ(out.rfind(expect, 0), 0u) << out;
        EXPECT_NE(out.find(". Exit\n"), std::string::npos) << out;
    }
    EXPECT_TRUE(alive(d.master()));
    EXPECT_TRUE(d.batch({{A_GET, "x"}}));
}

TEST(StowdLifecycle, StartFailuresEndWithStatusOne)
{
    stowd_daemon d;
    struct {
        const char *name;
        std::string conf;
        const char *message;
    } cases[] = {
        {"no data_path", "log_path = " + d.log + "\n", "Data path is required. Exit.\n"},
        {"unknown user", "data_path = " + d.data + "\nuser = no-such-user-here\n", "No such user: no-such-user-here"},
        {"tiny segment", "data_path = " + d.data + "\ndata_size = 4096\n", "is too small"},
    };
    // Each case rewrites the config and clears the captured output. The expected message must then
    // appear somewhere in what the failed start printed.
    for (auto &c : cases) {
        write_file(d.conf, c.conf);
        truncate(d.out.c_str(), 0);
        EXPECT_EQ(d.run_to_end({"-D", "-c", d.conf}), 1) << c.name;
        EXPECT_NE(read_file(d.out).find(c.message), std::string::npos) << c.name << ": " << read_file(d.out);
    }
    truncate(d.out.c_str(), 0);
    EXPECT_EQ(d.run_to_end({"-D", "-c", d.dir + "/missing.conf"}), 1);
    EXPECT_EQ(read_file(d.out).rfind("Could not open config " + d.dir + "/missing.conf", 0), 0u);
    truncate(d.out.c_str(), 0);
    EXPECT_EQ(d.run_to_end({"--bogus"}), 1);
    // An unknown option prints the usage text, which begins with a newline and the -c option.
    EXPECT_EQ(read_file(d.out).rfind("\n-c | --config-path", 0), 0u);
    truncate(d.out.c_str(), 0);
    EXPECT_EQ(d.run_to_end({"-h"}), 0);
}

class StowdPurge : public testing::TestWithParam<int> {};

TEST_P(StowdPurge, ExpiredEntriesFollowEnableClean)
{
    // The parameter sets enable_clean, and expired_check_interval = 1 makes expiry checks frequent
    // in both runs.
    bool clean = GetParam() != 0;
    stowd_daemon d(in_foreground("expired_check_interval = 1\nenable_clean = " + std::to_string(GetParam()) + "\n"));
    ASSERT_TRUE(d.start()) << read_file(d.out);
    // Expiry times are seconds since the epoch as uint32. now - 100 is already past, now + 3600 is
    // still ahead, and 0 is stored for an entry that never expires.
    uint32_t now = (uint32_t)time(nullptr);
    ASSERT_EQ(d.batch({{A_SET, "old", 0, "v", now - 100},
                       {A_SET, "10.66.0.0/16", K_IPADDR, "v", now - 100},
                       {A_SET, "future", 0, "v", now + 3600},
                       {A_SET, "forever", 0, "v", 0}})
                  ->message,
              affected(4));
    void *seg = d.segment();
    if (clean) {
        /* a purge runs every 11 passes of 100 ms */
        EXPECT_TRUE(wait_until([&] { return !lookup(seg, "old") && !lookup(seg, "10.66.0.0/16"); }, 5000));
        EXPECT_FALSE(address_listed(seg, "10.66.1.1"));
        EXPECT_TRUE(d.wait_log("[INFO]: Purging node 'old'"));
        EXPECT_TRUE(d.log_has("[INFO]: Purging node '10.66.0.0/16'"));
    } else {
        // Without cleaning, 2.5 s covers more than two purge cycles of 1.1 s each, yet the expired
        // entries must remain and stay matchable.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_TRUE(lookup(seg, "old"));
        EXPECT_TRUE(address_listed(seg, "10.66.1.1"));
        EXPECT_FALSE(d.log_has("Purging node"));
    }
    // In both runs, entries whose expiry is ahead or 0 are never purged.
    EXPECT_TRUE(lookup(seg, "future"));
    EXPECT_TRUE(lookup(seg, "forever"));
}

INSTANTIATE_TEST_SUITE_P(EnableClean, StowdPurge, testing::Values(1, 0));

}  // namespace
