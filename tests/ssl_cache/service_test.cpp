// The service end to end: the real binary in a private mount namespace
// where the panels' fixed paths show stand-in trees (see ns_run.sh).
// Covers the one-shot run, detection order, test mode and the PID file, the
// missing panel, and the periodic rebuild with a stop by SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fixtures.h"

extern char **environ;

namespace {

using namespace ssl_cache_test;

// The binary, run inside its own mount namespace with stand-in trees.
class Service {
public:
    Service(const TempDir &root, std::vector<std::string> args, bool testmode) : root_(root) {
        std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", NS_RUN_SCRIPT,
                                         root.path(),        SSL_CACHE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        for (auto &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);

        std::vector<std::string> env;
        for (char **e = environ; *e; e++)
            if (!std::string(*e).starts_with("TESTMODE=") && !std::string(*e).starts_with("TZ="))
                env.emplace_back(*e);
        env.emplace_back("TZ=UTC");
        if (testmode) env.emplace_back("TESTMODE=1");
        std::vector<char *> cenv;
        for (auto &e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, (root / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start unshare");
    }
    ~Service() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    std::string log() const { return readFile(root_ / "stderr"); }

    // The exit status, or -1 after a signal or when it did not end in time.
    int wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // Waits until the log holds `count` lines containing `text`.
    bool waitForLog(const std::string &text, size_t count, std::chrono::seconds limit) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (occurrences(log(), text) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static size_t occurrences(const std::string &text, const std::string &needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
        return n;
    }

private:
    const TempDir &root_;
    pid_t pid_ = -1;
};

// Positions of the messages in the log, in the order given; fails when one
// is missing or out of order.
void expectInOrder(const std::string &log, const std::vector<std::string> &texts) {
    size_t at = 0;
    for (const auto &t : texts) {
        size_t found = log.find(t, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t << "\n" << log;
        at = found + t.size();
    }
}

class ServiceTest : public ::testing::Test {
protected:
    TempDir root;
    std::string tree = root / "tree";
    std::string cacheDir = root / "tree/var/cache/corvane-ramparo";

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "mount namespaces unavailable";
        ::umask(022);
    }

    // A probe program that notes its run in probes.log and answers as told.
    void probe(const std::string &rel, const std::string &name, const std::string &answer) {
        writeScript(tree + "/" + rel, "echo " + name + " >> '" + (root / "probes.log") + "'\n" + answer);
    }

    void cpanelTree() {
        probe("usr/local/cpanel/cpanel", "cpanel", "echo '66.0 (build 30)'");
        TestCert a = makeCert("Domain CA"), panel = makeCert("cPanel CA");
        writeFile(root / "certs/a.key", a.key_pem);
        writeFile(root / "certs/a.crt", a.cert_pem);
        writeFile(tree + "/var/cpanel/userdata/alice/a.example_SSL.cache",
                  R"({"servername":"a.example","sslcertificatekeyfile":")" + (root / "certs/a.key") +
                      R"(","sslcertificatefile":")" + (root / "certs/a.crt") + R"(","ssl":1})");
        writeFile(tree + "/var/cpanel/ssl/cpanel/mycpanel.pem", panel.cert_pem);
        writeFile(tree + "/var/cpanel/ssl/installed/ssl.db.cache", "index");
        setMTime(tree + "/var/cpanel/ssl/cpanel/mycpanel.pem", 1600000000);
        setMTime(tree + "/var/cpanel/ssl/installed/ssl.db.cache", 1600000100, 250);
        expected = "a.example;;" + escapedPem(a.key_pem) + "\\n" + escapedPem(a.cert_pem) + "\n" + "cPanel CA;;" +
                   escapedPem(panel.cert_pem) + "\n";
    }

    void pleskTree() {
        probe("usr/sbin/plesk", "plesk", "exit 0");
        writeFile(tree + "/usr/local/psa/admin/conf/httpsd.pem", makeCert("Plesk CA").cert_pem);
        writeFile(root / "certs/one.pem", "ONE\n");
        writeFile(tree + "/etc/nginx/plesk.conf.d/vhosts/one.conf",
                  "server_name www.one.example;\nssl_certificate " + (root / "certs/one.pem") + ";\n");
        writeFile(tree + "/etc/nginx/plesk.conf.d/server.conf", "");
        setMTime(tree + "/etc/nginx/plesk.conf.d/vhosts", 1600000000);
        setMTime(tree + "/usr/local/psa/admin/conf/httpsd.pem", 1600000000);
    }

    std::string expected;
};

TEST_F(ServiceTest, OnceBuildsTheCacheForTheServiceUserAndExits) {
    cpanelTree();
    fs::create_directories(cacheDir);
    Service service(root, {"-1", "-p", root / "run.pid"}, false);
    ASSERT_EQ(service.wait(), 0) << service.log();

    std::string log = service.log();
    expectInOrder(log, {"level=info msg=starting", "level=info msg=\"panel detected\" panel=cPanel",
                        "level=info msg=\"got mtime 2020-09-13 12:28:20.00000025 ",
                        "level=info msg=\"ssl cache updated certificates\" count=2 update time=",
                        "level=info msg=exiting"});
    EXPECT_FALSE(fs::exists(root / "run.pid"));

    std::string cache = cacheDir + "/ssl.cache";
    EXPECT_EQ(readFile(cache), expected);
    struct stat st{};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000100);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250);
    EXPECT_EQ(fs::directory_iterator(cacheDir)->path().filename(), "ssl.cache");
}

// Neither a failing build nor an unwritable PID file stops the service.
TEST_F(ServiceTest, OnceWithAFailingBuildStillExitsZero) {
    cpanelTree();  // no cache directory
    std::string pid = root / "missing-dir/run.pid";
    Service service(root, {"--once", "--pidfile", pid}, false);
    ASSERT_EQ(service.wait(), 0) << service.log();
    expectInOrder(service.log(),
                  {"level=error msg=\"failed to write PID file: open " + pid, "path=" + pid, "msg=starting",
                   "panel=cPanel",
                   "level=error msg=\"forced update failed: make and write ssl cache failed: can't create file: open "
                   "/var/cache/corvane-ramparo/ssl.cache",
                   "msg=exiting", "level=error msg=\"failed to delete file: remove " + pid});
}

TEST_F(ServiceTest, NoPanelIsFatalAndLeavesThePidFile) {
    probe("usr/local/cpanel/cpanel", "cpanel", "exit 1");
    Service service(root, {"-1", "-p", root / "run.pid"}, false);
    ASSERT_EQ(service.wait(), 1) << service.log();
    std::string log = service.log();
    expectInOrder(log, {"msg=starting", "level=fatal msg=\"failed to detect panel\""});
    EXPECT_EQ(log.find("exiting"), std::string::npos);
    std::string pid = readFile(root / "run.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(pid.back(), '\n');
    EXPECT_GT(std::stol(pid), 0);
}

TEST_F(ServiceTest, MissingServiceUserStopsBeforeThePidFile) {
    // Test mode off and the account files hidden: ns_run.sh adds the user,
    // so ask for a user the namespace does not have by running outside it.
    std::string out = root / "out";
    int status = std::system(("'" + std::string(SSL_CACHE_BINARY) + "' -1 -p '" + (root / "run.pid") +
                              "' 2>'" + out + "'")
                                 .c_str());
    if (readFile(out).find("no such user") == std::string::npos) GTEST_SKIP() << "the service user exists here";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(readFile(out).find("level=error msg=\"get user failed: no such user: corvane-ramparo\""),
              std::string::npos);
    EXPECT_FALSE(fs::exists(root / "run.pid"));
}

TEST_F(ServiceTest, DetectionRunsEveryProbeAndTakesTheFirstInstalled) {
    struct Case {
        bool cpanel, plesk, directadmin;
        const char *chosen;
    };
    const std::vector<Case> cases = {
        {true, true, true, "cPanel"},
        {false, true, true, "Plesk"},
        {false, false, true, "DirectAdmin"},
    };
    for (const auto &c : cases) {
        TempDir caseRoot;
        std::string t = caseRoot / "tree";
        auto script = [&](const std::string &rel, const std::string &name, bool installed, const std::string &answer) {
            writeScript(t + "/" + rel, "echo " + name + " >> '" + (caseRoot / "probes.log") + "'\n" +
                                           (installed ? answer : "exit 1"));
        };
        script("usr/local/cpanel/cpanel", "cpanel", c.cpanel, "echo 86.0");
        script("usr/sbin/plesk", "plesk", c.plesk, "exit 0");
        script("usr/local/directadmin/custombuild/build", "directadmin", c.directadmin, "exit 0");
        fs::create_directories(t + "/var/cache/corvane-ramparo");
        Service service(caseRoot, {"-1"}, true);
        ASSERT_EQ(service.wait(), 0) << service.log();
        EXPECT_NE(service.log().find(std::string("msg=\"panel detected\" panel=") + c.chosen), std::string::npos)
            << service.log();
        EXPECT_EQ(readFile(caseRoot / "probes.log"), "cpanel\nplesk\ndirectadmin\n") << c.chosen;
    }
}

// Test mode: the PID file is ./ssl-cache.pid whatever -p says, and the
// cache keeps its creation mode, the running user and the current time.
// --once=false runs the service, which SIGTERM stops cleanly.
TEST_F(ServiceTest, TestModeServiceWritesLocalPidFileAndStopsOnSigterm) {
    cpanelTree();
    fs::create_directories(cacheDir);
    Service service(root, {"--once=false", "-p", root / "elsewhere.pid"}, true);
    ASSERT_TRUE(service.waitForLog("ssl cache updated certificates", 1, std::chrono::seconds(30))) << service.log();

    EXPECT_EQ(readFile(root / "work/ssl-cache.pid"), std::to_string(service.pid()) + "\n");
    EXPECT_FALSE(fs::exists(root / "elsewhere.pid"));
    std::string cache = cacheDir + "/ssl.cache";
    EXPECT_EQ(readFile(cache), expected);
    struct stat st{};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_GT(st.st_mtim.tv_sec, 1600000100);

    ::kill(service.pid(), SIGTERM);
    ASSERT_EQ(service.wait(), 0) << service.log();
    expectInOrder(service.log(), {"ssl cache updated certificates", "level=info msg=\"Got an interrupt\"",
                                  "level=info msg=exiting"});
    EXPECT_FALSE(fs::exists(root / "work/ssl-cache.pid"));
}

// Waits one interval (Plesk: 30 s): a virtual host added after the forced
// build is in the cache after the next check.
TEST_F(ServiceTest, PeriodicCheckRebuildsAfterAWatchedChange) {
    pleskTree();
    fs::create_directories(cacheDir);
    Service service(root, {"-p", root / "run.pid"}, false);
    ASSERT_TRUE(service.waitForLog("ssl cache updated certificates", 1, std::chrono::seconds(30))) << service.log();
    EXPECT_NE(readFile(cacheDir + "/ssl.cache").find("one.example;;ONE\\n\n"), std::string::npos);
    EXPECT_EQ(readFile(cacheDir + "/ssl.cache").find("two.example"), std::string::npos);

    writeFile(root / "certs/two.pem", "TWO\n");
    writeFile(tree + "/etc/nginx/plesk.conf.d/vhosts/two.conf",
              "server_name two.example;\nssl_certificate " + (root / "certs/two.pem") + ";\n");
    ASSERT_TRUE(service.waitForLog("ssl cache updated certificates", 2, std::chrono::seconds(50))) << service.log();
    std::string cache = readFile(cacheDir + "/ssl.cache");
    EXPECT_EQ(cache.substr(0, cache.find("Plesk CA;;")), "one.example;;ONE\\n\ntwo.example;;TWO\\n\n");
    EXPECT_EQ(Service::occurrences(service.log(), "got mtime"), 2u);

    ::kill(service.pid(), SIGTERM);
    ASSERT_EQ(service.wait(), 0) << service.log();
    expectInOrder(service.log(), {"panel=Plesk", "count=2", "count=3", "Got an interrupt", "msg=exiting"});
    EXPECT_FALSE(fs::exists(root / "run.pid"));
    EXPECT_EQ(fs::directory_iterator(cacheDir)->path().filename(), "ssl.cache");
}

}  // namespace
