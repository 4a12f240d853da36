// Building and installing the cache file: byte-exact records, files that
// cannot be read, failing lists, file attributes, the temporary file and
// the rebuild decision.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fixtures.h"
#include "plesk.h"
#include "ssl_cache.h"

namespace {

using namespace ssl_cache_test;
using ssl_cache::CertPath;
using ssl_cache::Config;
using ssl_cache::Error;
using ssl_cache::Result;
using ssl_cache::Time;

// A panel whose answers the test sets.
class StandInPanel : public ssl_cache::Panel {
public:
    // Defaults to an empty list that still counts as success, so a test that sets only `own`
    // builds a file holding just the panel record.
    Result<std::vector<CertPath>> users = std::vector<CertPath>{};
    // Defaults to an error, so the panel record is left out unless a test sets it;
    // BothListsFailingGiveAnEmptyFile expects this exact text in the log.
    Result<CertPath> own = Error("no panel certificate");
    Result<Time> mtime = timeOf(1700000000);
    // Mutable because GetUserCertsPath is const; each build asks for the user list once and a
    // skipped check never does, so this counts the builds that actually ran.
    mutable int user_calls = 0;

    std::chrono::seconds GetInterval() const override { return std::chrono::seconds(30); }
    Result<CertPath> GetPanelCertPath() const override { return own; }
    Result<std::vector<CertPath>> GetUserCertsPath() const override {
        user_calls++;
        return users;
    }
    bool IsInstalled() const override { return true; }
    Result<Time> LastModified() const override { return mtime; }
    std::string Name() const override { return "StandIn"; }
};

// In test mode the file keeps the mode, owner and time it was created with (see
// TestModeKeepsCreationModeOwnerAndTime), so these tests need no root.
Config testModeConfig() {
    Config c;
    c.TestMode = true;
    return c;
}

// With a service user, makeSSLCache sets the file to mode 0600, gives it to this uid and gid, and
// stamps it with the panel time, as ServiceModeGivesTheFileToTheServiceUser checks.
Config serviceConfig(long long uid, long long gid) {
    Config c;
    c.User = {uid, gid};
    return c;
}

// Sorted so comparisons do not depend on directory order; tests use it to show that no temporary
// file stays next to the cache.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class CacheFileTest : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture log;
    TestCert a = makeCert("Issuer A"), b = makeCert("Issuer B");
    // Members are initialised in declaration order, so `dir` exists before this path is built from
    // it.
    std::string cache = dir / "cache/ssl.cache";

    // b.key and x.key are never written, so two records point at files that cannot be opened;
    // panel.pem holds certificate b.
    void SetUp() override {
        fs::create_directories(dir / "cache");
        writeFile(dir / "a.key", a.key_pem);
        writeFile(dir / "a.crt", a.cert_pem);
        writeFile(dir / "b.crt", b.cert_pem);
        writeFile(dir / "panel.pem", b.cert_pem);
    }
};

TEST_F(CacheFileTest, WritesDomainRecordsThenThePanelRecord) {
    StandInPanel panel;
    panel.users = std::vector<CertPath>{
        {"a.example", {dir / "a.key", dir / "a.crt"}},
        {"b.example", {dir / "b.key", dir / "b.crt"}},  // the key file is missing
        {"none.example", {dir / "x.key"}},              // nothing readable
    };
    // The second path is empty, which logs "empty path" and adds nothing to the record.
    panel.own = CertPath{"Panel CA", {dir / "panel.pem", ""}};

    // Four records: a.example, b.example, none.example and Panel CA; a record counts even when
    // none of its files could be read.
    auto count = ssl_cache::makeSSLCache(panel, timeOf(1700000000), cache, testModeConfig());
    ASSERT_TRUE(count.Ok()) << count.Err().Text();
    EXPECT_EQ(count.Value(), 4u);

    // Each record is name;;contents. Contents are each readable file escaped, with backslash-n
    // between files. b.example keeps only its certificate and none.example is left empty.
    std::string expected = "a.example;;" + escapedPem(a.key_pem) + "\\n" + escapedPem(a.cert_pem) + "\n" +
                           "b.example;;" + escapedPem(b.cert_pem) + "\n" + "none.example;;\n" +
                           "Panel CA;;" + escapedPem(b.cert_pem) + "\n";
    EXPECT_EQ(readFile(cache), expected);
    // A PEM file ends in a line feed, so two files meet at backslash-n backslash-n.
    EXPECT_NE(readFile(cache).find("-----\\n\\n-----BEGIN CERTIFICATE"), std::string::npos);

    // An unreadable file is logged at info level and the build goes on without it.
    EXPECT_TRUE(log.contains("level=info msg=\"open " + (dir / "b.key")));
    EXPECT_TRUE(log.contains("level=info msg=\"empty path\""));
    // Only the final file is left, so the temporary file was renamed into place.
    EXPECT_EQ(entries(dir / "cache"), std::vector<std::string>{"ssl.cache"});
}

// Even with both lists failing, a build still replaces the old contents with an empty file and
// returns no error.
TEST_F(CacheFileTest, BothListsFailingGiveAnEmptyFile) {
    writeFile(cache, "old contents\n");
    StandInPanel panel;
    panel.users = Error("no users");
    ssl_cache::CacheUpdater updater(testModeConfig(), cache);
    // An Error tests true only when it holds a failure (FailedBuildRemovesItsTemporaryFile asserts
    // the opposite), so ASSERT_FALSE means success.
    ASSERT_FALSE(updater.updateSSLCache(panel, true));
    EXPECT_EQ(readFile(cache), "");
    EXPECT_TRUE(log.contains("level=warning msg=\"get user certs path failed: no users\""));
    EXPECT_TRUE(log.contains("level=warning msg=\"get panel certs path failed: no panel certificate\""));
    EXPECT_TRUE(log.contains("msg=\"ssl cache updated certificates\" count=0"));
}

TEST_F(CacheFileTest, ServiceModeGivesTheFileToTheServiceUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    StandInPanel panel;
    panel.own = CertPath{"Panel CA", {dir / "panel.pem"}};
    // Nanoseconds are included to show the full precision reaches st_mtim.
    Time mtime = timeOf(1600000000, 123456789);
    // Five seconds back leaves room for the file times being truncated to whole seconds.
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);

    auto count = ssl_cache::makeSSLCache(panel, mtime, cache, serviceConfig(4321, 8765));
    ASSERT_TRUE(count.Ok()) << count.Err().Text();
    struct stat st{};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    // The access time is set to the build time, not to the panel time.
    EXPECT_GE(st.st_atim.tv_sec, std::chrono::system_clock::to_time_t(before));

    // No panel file could be examined: the file keeps the time of the build.
    ASSERT_TRUE(ssl_cache::makeSSLCache(panel, ssl_cache::kZeroTime, cache, serviceConfig(4321, 8765)).Ok());
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_GE(st.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(before));
}

TEST_F(CacheFileTest, TestModeKeepsCreationModeOwnerAndTime) {
    StandInPanel panel;
    panel.own = CertPath{"Panel CA", {dir / "panel.pem"}};
    // With umask 022, the 0644 seen below is the creation mode after the umask; no chmod follows
    // in test mode.
    mode_t old = ::umask(022);
    auto count = ssl_cache::makeSSLCache(panel, timeOf(1600000000), cache, testModeConfig());
    ::umask(old);
    ASSERT_TRUE(count.Ok());
    struct stat st{};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The given time is ignored in test mode; the file keeps its write time, which is now.
    EXPECT_GT(st.st_mtim.tv_sec, 1600000000);
}

// The temporary file is readable by its owner only from the moment it
// exists: a record's file is a FIFO, so the build waits inside the write
// loop while the test looks at the temporary file.
TEST_F(CacheFileTest, TemporaryFileIsPrivateWhileBeingWritten) {
    std::string fifo = dir / "key.fifo";
    // Opening a FIFO for reading blocks until a writer opens it, so the build stays paused in its
    // write loop.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StandInPanel panel;
    panel.users = std::vector<CertPath>{{"a.example", {fifo}}};
    // The service user is the test's own uid and gid, so the chown works without root.
    Config config = serviceConfig(::geteuid(), ::getegid());
    // With umask 0, a 0600 mode can only come from the code itself.
    mode_t old = ::umask(0);

    // Starts as an error so that, if the thread never assigns it, the check below fails.
    Result<size_t> count = Error("not run");
    std::thread build([&] { count = ssl_cache::makeSSLCache(panel, timeOf(1600000000), cache, config); });
    std::vector<std::string> names;
    struct stat st{};
    // The FIFO's open blocks until the test opens the other end, after the temporary file exists.
    for (int i = 0; i < 500 && names.empty(); i++) {
        names = entries(dir / "cache");
        if (names.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(::stat((dir / "cache/" + names[0]).c_str(), &st), 0);
    // Opening the write end lets the build's open return; the two bytes written become the whole
    // file.
    int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "K\n", 2), 2);
    ::close(fd);
    // The join comes before `count` is read and the umask is restored, so there is no race with
    // the build thread.
    build.join();
    ::umask(old);

    // Temporary name is the cache name plus 36 characters, the length of a textual UUID.
    EXPECT_EQ(names[0].size(), std::string("ssl.cache").size() + 36);
    EXPECT_TRUE(names[0].starts_with("ssl.cache"));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "temporary file was readable by others";
    ASSERT_TRUE(count.Ok());
    // "K\n" read from the FIFO is escaped to K\\n, followed by the record's line feed.
    EXPECT_EQ(readFile(cache), "a.example;;K\\n\n");
}

TEST_F(CacheFileTest, FailedBuildRemovesItsTemporaryFile) {
    // The cache path is a non-empty directory, so the final rename fails.
    writeFile(cache + "/occupied", "x");
    StandInPanel panel;
    panel.own = CertPath{"Panel CA", {dir / "panel.pem"}};
    ssl_cache::CacheUpdater updater(testModeConfig(), cache);
    Error err = updater.updateSSLCache(panel, true);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("make and write ssl cache failed: rename ")) << err.Text();
    // After the rename fails the temporary file is removed, so only the blocking directory
    // remains.
    EXPECT_EQ(entries(dir / "cache"), std::vector<std::string>{"ssl.cache"});
    // A failed build leaves the last update time at zero, which lets the next check retry.
    EXPECT_EQ(updater.lastUpdateTime(), ssl_cache::kZeroTime);
}

TEST_F(CacheFileTest, MissingDirectoryFailsAtCreation) {
    StandInPanel panel;
    ssl_cache::CacheUpdater updater(testModeConfig(), dir / "nowhere/ssl.cache");
    Error err = updater.updateSSLCache(panel, true);
    ASSERT_TRUE(err);
    // With a missing directory, the failure comes from creating the temporary file, before
    // anything is written.
    EXPECT_TRUE(err.Text().starts_with("make and write ssl cache failed: can't create file: open ")) << err.Text();
}

TEST_F(CacheFileTest, RebuildsOnlyWhenThePanelTimeIsLater) {
    StandInPanel panel;
    panel.own = CertPath{"Panel CA", {dir / "panel.pem"}};
    panel.mtime = timeOf(1700000000);
    ssl_cache::CacheUpdater updater(testModeConfig(), cache);

    // A forced build records the panel time as the last update time.
    ASSERT_FALSE(updater.updateSSLCache(panel, true));
    EXPECT_EQ(updater.lastUpdateTime(), timeOf(1700000000));
    EXPECT_EQ(panel.user_calls, 1);

    // Equal and earlier times: the check is logged and nothing is built.
    fs::remove(cache);
    // An equal time (here) and an earlier time (next) both skip the build.
    ASSERT_FALSE(updater.updateSSLCache(panel, false));
    panel.mtime = timeOf(1690000000);
    ASSERT_FALSE(updater.updateSSLCache(panel, false));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(panel.user_calls, 1);

    // A forced build ignores the time; a later time rebuilds.
    ASSERT_FALSE(updater.updateSSLCache(panel, true));
    // A forced build stores the panel time even when it is earlier, so the stored time can go
    // backwards.
    EXPECT_EQ(updater.lastUpdateTime(), timeOf(1690000000));
    panel.mtime = timeOf(1700000001);
    ASSERT_FALSE(updater.updateSSLCache(panel, false));
    // Three builds: the two forced ones and the one for 1700000001 > 1690000000.
    EXPECT_EQ(panel.user_calls, 3);
    EXPECT_EQ(updater.lastUpdateTime(), timeOf(1700000001));

    auto lines = log.lines();
    size_t checks = 0;
    for (const auto &l : lines) checks += l.find("msg=\"got mtime ") != std::string::npos;
    // Each of the five updateSSLCache calls logs the time it got, whether forced, built or
    // skipped.
    EXPECT_EQ(checks, 5u);
}

TEST_F(CacheFileTest, FailedBuildIsRetriedAtTheNextCheck) {
    StandInPanel panel;
    std::string blocked = dir / "blocked/ssl.cache";
    ssl_cache::CacheUpdater updater(testModeConfig(), blocked);
    // The first build fails because the directory does not exist yet, so the last update time
    // stays zero.
    ASSERT_TRUE(updater.updateSSLCache(panel, true));
    fs::create_directories(dir / "blocked");
    // Not forced, but the panel time is later than zero, so the build runs again and now succeeds.
    ASSERT_FALSE(updater.updateSSLCache(panel, false));
    EXPECT_TRUE(fs::exists(blocked));
}

TEST_F(CacheFileTest, PanelTimeErrorIsReturnedUnchanged) {
    StandInPanel panel;
    panel.mtime = Error("invalid pattern");
    ssl_cache::CacheUpdater updater(testModeConfig(), cache);
    // The error from LastModified is returned without a prefix even when forced, and comes before
    // the time is logged.
    Error err = updater.updateSSLCache(panel, true);
    EXPECT_EQ(err.Text(), "invalid pattern");
    EXPECT_FALSE(log.contains("got mtime"));
}

TEST(FormatTime, PrintsDateTimeFractionAndZone) {
    // TZ is set to UTC so the zone part of the output is fixed.
    setenv("TZ", "UTC", 1);
    tzset();
    // Trailing zeros of the fraction are dropped (123450000 ns prints as .12345), and a zero
    // fraction prints nothing.
    EXPECT_EQ(ssl_cache::FormatTime(timeOf(1700000000, 123450000)), "2023-11-14 22:13:20.12345 +0000 UTC");
    EXPECT_EQ(ssl_cache::FormatTime(timeOf(1700000000)), "2023-11-14 22:13:20 +0000 UTC");
    EXPECT_EQ(ssl_cache::FormatTime(ssl_cache::kZeroTime), "0001-01-01 00:00:00 +0000 UTC");
}

// A panel certificate without an issuer common name is written under the
// panel's prefix and a fresh UUID at every build.
TEST(CacheFilePanelRecord, UnnamedPanelCertificateGetsAFreshIdentifier) {
    TempDir dir;
    LogCapture log;
    // A probe script that exits 0 makes IsInstalled report true.
    writeScript(dir / "usr/sbin/plesk", "exit 0");
    // The panel certificate has no issuer common name, which forces the generated name.
    writeFile(dir / "usr/local/psa/admin/conf/httpsd.pem", makeCert("").cert_pem);
    // An empty vhosts directory gives no user records, so each file holds a single line.
    fs::create_directories(dir / "etc/nginx/plesk.conf.d/vhosts");
    fs::create_directories(dir / "cache");
    ssl_cache::Plesk plesk = ssl_cache::NewPlesk(dir.path());
    ASSERT_TRUE(plesk.IsInstalled());

    std::string first, second;
    for (std::string *out : {&first, &second}) {
        // A fresh updater is made for each pass, and each pass is a forced build that rewrites the
        // file.
        ssl_cache::CacheUpdater updater(testModeConfig(), dir / "cache/ssl.cache");
        ASSERT_FALSE(updater.updateSSLCache(plesk, true));
        *out = readFile(dir / "cache/ssl.cache");
    }
    for (const std::string &text : {first, second}) {
        ASSERT_TRUE(text.starts_with("plesk-")) << text;
        // The separator sits after the six-character prefix plus a 36-character UUID, at offset
        // 42.
        EXPECT_EQ(text.find(";;"), 6u + 36u);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
    // The first 42 characters, the record name, differ between the two builds.
    EXPECT_NE(first.substr(0, 42), second.substr(0, 42));
}

}  // namespace
