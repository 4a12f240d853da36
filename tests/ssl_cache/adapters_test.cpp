// The panel adapters against stand-in panel trees: detection by the probe
// programs, the records of each adapter, the panel record and the times that
// trigger a rebuild; and the certificate and description-file helpers.
#include <gtest/gtest.h>

#include "cpanel.h"
#include "direct_admin.h"
#include "fixtures.h"
#include "plesk.h"

namespace {

using namespace ssl_cache_test;
using ssl_cache::CertPath;
using Paths = std::vector<std::string>;

// ---- helpers ----------------------------------------------------------------------

TEST(GetCertCommonName, ReadsTheIssuerOfTheFirstCertificate) {
    TempDir dir;
    // The first file puts a private key before two certificates. The name must come from the first
    // certificate, skipping the key.
    TestCert first = makeCert("First Issuer"), second = makeCert("Second Issuer");
    writeFile(dir / "key-then-cert.pem", first.key_pem + first.cert_pem + second.cert_pem);
    writeFile(dir / "key-only.pem", first.key_pem);
    writeFile(dir / "no-cn.pem", makeCert("").cert_pem);
    writeFile(dir / "text.pem", "hello\n");

    auto cn = ssl_cache::GetCertCommonName(dir / "key-then-cert.pem");
    ASSERT_TRUE(cn.Ok());
    EXPECT_EQ(cn.Value(), "First Issuer");
    // A file with no certificate block, whether only a key or plain text, gives "No PEM data
    // found". A certificate without the name gives an empty string, and a missing file gives an
    // error.
    EXPECT_EQ(ssl_cache::GetCertCommonName(dir / "key-only.pem").Err().Text(), "error: No PEM data found");
    EXPECT_EQ(ssl_cache::GetCertCommonName(dir / "text.pem").Err().Text(), "error: No PEM data found");
    ASSERT_TRUE(ssl_cache::GetCertCommonName(dir / "no-cn.pem").Ok());
    EXPECT_EQ(ssl_cache::GetCertCommonName(dir / "no-cn.pem").Value(), "");
    EXPECT_FALSE(ssl_cache::GetCertCommonName(dir / "missing.pem").Ok());
}

TEST(MaxModified, TakesTheLatestReadableTime) {
    TempDir dir;
    writeFile(dir / "a", "");
    writeFile(dir / "b", "");
    setMTime(dir / "a", 1600000000, 5);
    setMTime(dir / "b", 1600000000, 7);
    // a and b share the same seconds, so the nanoseconds decide. Missing and empty paths are
    // skipped, and if no time is readable the result is kZeroTime.
    EXPECT_EQ(ssl_cache::maxModified({dir / "a", dir / "missing", dir / "b", ""}), timeOf(1600000000, 7));
    EXPECT_EQ(ssl_cache::maxModified({dir / "missing"}), ssl_cache::kZeroTime);
    EXPECT_EQ(ssl_cache::maxModified({}), ssl_cache::kZeroTime);
}

TEST(IntFromJson, AcceptsANumberOrADecimalString) {
    struct Case {
        std::string raw;
        bool ok;
        int64_t value;
    };
    // Int accepts a JSON integer or a quoted decimal with at most one sign. Floats, booleans,
    // null, empty or padded strings, doubled signs and values beyond INT64_MAX fail.
    const std::vector<Case> cases = {
        {"1", true, 1},         {"\"1\"", true, 1},     {"-5", true, -5},    {"\"+7\"", true, 7},
        {"0", true, 0},         {"1.0", false, 0},      {"true", false, 0},  {"null", false, 0},
        {"\"abc\"", false, 0},  {"\"\"", false, 0},     {"\" 1\"", false, 0}, {"\"+-1\"", false, 0},
        {"9223372036854775807", true, INT64_MAX},       {"9223372036854775808", false, 0},
    };
    for (const auto &c : cases) {
        ssl_cache::Int i;
        ssl_cache::Error err = i.UnmarshalJSON(c.raw);
        EXPECT_EQ(!err, c.ok) << c.raw;
        if (c.ok) {
            EXPECT_EQ(i.value, c.value) << c.raw;
        }
    }
}

TEST(DomainDescription, KeysIgnoreCaseAndWrongTypesFail) {
    // Field names match regardless of case and unknown fields such as "other" are ignored. A known
    // field of the wrong type, such as a boolean or null ssl or a numeric servername, fails the
    // whole parse.
    auto d = ssl_cache::ParseDomainDescription(
        R"({"ServerName":"a.example","SSLCertificateKeyFile":"/k","sslcertificatefile":"/c","SSL":"1","other":[1]})");
    ASSERT_TRUE(d.Ok());
    EXPECT_EQ(d.Value().Servername, "a.example");
    EXPECT_EQ(d.Value().KeyFile, "/k");
    EXPECT_EQ(d.Value().CertificateFile, "/c");
    EXPECT_EQ(d.Value().SSL.value, 1);
    EXPECT_FALSE(ssl_cache::ParseDomainDescription(R"({"ssl": true})").Ok());
    EXPECT_FALSE(ssl_cache::ParseDomainDescription(R"({"ssl": null})").Ok());
    EXPECT_FALSE(ssl_cache::ParseDomainDescription(R"({"servername": 5})").Ok());
    EXPECT_FALSE(ssl_cache::ParseDomainDescription("{").Ok());
}

TEST(GlobSorted, OrdersByDirectoryThenName) {
    TempDir dir;
    for (const char *p : {"a-b/x_SSL.cache", "a/y_SSL.cache", "a/x_SSL.cache", ".hidden/z_SSL.cache", "a/skip.cache"})
        writeFile(dir / p, "");
    // Paths are ordered by directory first: "a/" sorts before "a-b/" although '-' is below '/' in
    // a plain string compare. Hidden directories are matched, and names without the _SSL suffix
    // are not.
    auto found = ssl_cache::GlobSorted(dir / "*/*_SSL.cache");
    ASSERT_TRUE(found.Ok());
    EXPECT_EQ(found.Value(), (Paths{dir / ".hidden/z_SSL.cache", dir / "a/x_SSL.cache", dir / "a/y_SSL.cache",
                                    dir / "a-b/x_SSL.cache"}));
    // A pattern with no match gives an empty list, not an error.
    EXPECT_TRUE(ssl_cache::GlobSorted(dir / "none/*").Value().empty());
}

// ---- cPanel --------------------------------------------------------------------------

void writeCPanelProbe(const TempDir &root, const std::string &output, int status = 0) {
    // The fake panel binary answers only "-V" and exits 9 otherwise. It prints the given line on
    // stdout and an extra line on stderr, which must not affect parsing, then exits with status.
    writeScript(root / "usr/local/cpanel/cpanel",
                "[ \"$1\" = -V ] || exit 9\necho '" + output + "'\necho noise >&2\nexit " + std::to_string(status));
}

TEST(CPanelDetection, ReadsTheVersionOfTheProbe) {
    struct Case {
        std::string output;
        int status;
        bool installed;
        double version;
        bool old;
    };
    // The version is the leading number, optionally after "cPanel ". 66.0 counts as old and 66.1
    // does not. A nonzero exit means not installed. Output "11.86.0" also means not installed and
    // is the only case that logs, with a wrong-version error.
    const std::vector<Case> cases = {
        {"66.0 (build 30)", 0, true, 66.0, true},
        {"66.1 (build 1)", 0, true, 66.1, false},
        {"68.0 (build 5)", 0, true, 68.0, false},
        {"cPanel 86.0 (build 13)", 0, true, 86.0, false},
        {"86.0 (build 13)", 1, false, 0, false},
        {"11.86.0", 0, false, 0, false},
    };
    for (const auto &c : cases) {
        TempDir root;
        LogCapture log;
        writeCPanelProbe(root, c.output, c.status);
        ssl_cache::CPanel panel = ssl_cache::NewCPanel(root.path());
        EXPECT_EQ(panel.IsInstalled(), c.installed) << c.output;
        if (c.installed) {
            EXPECT_EQ(panel.version(), c.version) << c.output;
            EXPECT_EQ(panel.isOld(), c.old) << c.output;
        }
        bool wrong = c.output == "11.86.0";
        EXPECT_EQ(log.contains("level=error msg=\"wrong cpanel version (11.86.0)\""), wrong) << c.output;
        if (!wrong) {
            EXPECT_TRUE(log.lines().empty()) << c.output;
        }
    }
    TempDir empty;
    // With no probe binary the panel counts as not installed.
    EXPECT_FALSE(ssl_cache::NewCPanel(empty.path()).IsInstalled());
}

TEST(CPanelDetection, IndexFileDependsOnTheVersion) {
    TempDir root;
    writeCPanelProbe(root, "66.0 (build 30)");
    // The index path depends on whether the version is old. The newer apache_tls index is also the
    // file LastModified watches.
    EXPECT_EQ(ssl_cache::NewCPanel(root.path()).sslCachePath(), root / "var/cpanel/ssl/installed/ssl.db.cache");
    writeCPanelProbe(root, "68.0 (build 5)");
    EXPECT_EQ(ssl_cache::NewCPanel(root.path()).sslCachePath(), root / "var/cpanel/ssl/apache_tls/.index.sqlite");
}

class CPanelUsersTest : public ::testing::Test {
protected:
    TempDir root;
    LogCapture log;

    void SetUp() override {
        auto user = [&](const std::string &rel, const std::string &json) {
            writeFile(root / ("var/cpanel/userdata/" + rel), json);
        };
        // The user files cover every way a record can be kept or dropped. Some enable SSL with 1
        // or "1", some disable or omit it, others lack a key or name, use a boolean, hold broken
        // JSON, or lack the _SSL suffix. One name tries to climb out of its directory, and one
        // "file" is a directory that cannot be read.
        user("alice/a.example_SSL.cache",
             R"({"servername":"a.example","sslcertificatekeyfile":"/k/a","sslcertificatefile":"/c/a","sslcacertificatefile":"/ca/a","ssl":1})");
        user("alice/b.example_SSL.cache",
             R"({"ServerName":"b.example","SSLCertificateKeyFile":"/k/b","SSLCertificateFile":"/c/b","SSL":"1"})");
        user("alice/off.example_SSL.cache", R"({"servername":"off.example","sslcertificatekeyfile":"/k","sslcertificatefile":"/c","ssl":0})");
        user("alice/nossl.example_SSL.cache", R"({"servername":"nossl.example","sslcertificatekeyfile":"/k","sslcertificatefile":"/c"})");
        user("alice/nokey.example_SSL.cache", R"({"servername":"nokey.example","sslcertificatekeyfile":"","sslcertificatefile":"/c","ssl":1})");
        user("alice/noname_SSL.cache", R"({"sslcertificatekeyfile":"/k","sslcertificatefile":"/c","ssl":1})");
        user("alice/bool_SSL.cache", R"({"servername":"bool.example","ssl":true})");
        user("alice/broken_SSL.cache", "{");
        user("alice/ignored.cache", R"({"servername":"ignored.example","ssl":1})");
        user("alice-b/c.example_SSL.cache",
             R"({"servername":"../sub/../c.example","sslcertificatekeyfile":"/k/c","sslcertificatefile":"/c/c","ssl":1})");
        user("alice/unreadable_SSL.cache/dir", "");  // a directory: reading it fails
    }
};

TEST_F(CPanelUsersTest, OldVersionNamesKeyCertificateAndBundle) {
    writeCPanelProbe(root, "66.0 (build 30)");
    auto records = ssl_cache::NewCPanel(root.path()).GetUserCertsPath();
    ASSERT_TRUE(records.Ok());
    // Old versions keep files with SSL enabled, a server name and a nonempty key. Paths are key,
    // certificate and, when present, the CA bundle. Order follows GlobSorted, so alice's files
    // come before alice-b's. Dropped files are silent except unparsable ones, which log an
    // unmarshal error, and the unreadable directory, which logs a read error.
    EXPECT_EQ(records.Value(), (std::vector<CertPath>{
                                   {"a.example", {"/k/a", "/c/a", "/ca/a"}},
                                   {"b.example", {"/k/b", "/c/b"}},
                                   {"../sub/../c.example", {"/k/c", "/c/c"}},
                               }));
    EXPECT_TRUE(log.contains("level=error msg=\"failed unmarshal file: "));
    EXPECT_TRUE(log.contains("path=" + (root / "var/cpanel/userdata/alice/bool_SSL.cache")));
    EXPECT_TRUE(log.contains("path=" + (root / "var/cpanel/userdata/alice/broken_SSL.cache")));
    EXPECT_TRUE(log.contains("level=error msg=\"failed read file: "));
    EXPECT_TRUE(log.contains("path=" + (root / "var/cpanel/userdata/alice/unreadable_SSL.cache")));
}

TEST_F(CPanelUsersTest, NewerVersionUsesTheCombinedFile) {
    writeCPanelProbe(root, "68.0 (build 5)");
    auto records = ssl_cache::NewCPanel(root.path()).GetUserCertsPath();
    ASSERT_TRUE(records.Ok());
    std::string combined = root / "var/cpanel/ssl/apache_tls/";
    // Newer versions ignore the file's key and certificate fields and name one combined file per
    // server name, so nokey.example now counts. The name is joined into the path and normalized,
    // so "../sub/../c.example" ends up directly under var/cpanel/ssl.
    EXPECT_EQ(records.Value(), (std::vector<CertPath>{
                                   {"a.example", {combined + "a.example/combined"}},
                                   {"b.example", {combined + "b.example/combined"}},
                                   {"nokey.example", {combined + "nokey.example/combined"}},
                                   {"../sub/../c.example", {root / "var/cpanel/ssl/c.example/combined"}},
                               }));
}

TEST(CPanelPanelCert, LatestPemFileFirstInNameOrderOnTies) {
    TempDir root;
    LogCapture log;
    writeCPanelProbe(root, "86.0 (build 13)");
    std::string dir = root / "var/cpanel/ssl/cpanel";
    auto panel = ssl_cache::NewCPanel(root.path());

    fs::create_directories(dir);
    auto none = panel.GetPanelCertPath();
    ASSERT_FALSE(none.Ok());
    // An existing but empty certificate directory gives the "no any certs" error.
    EXPECT_EQ(none.Err().Text(), "no any certs");

    writeFile(dir + "/b.pem", makeCert("Issuer B").cert_pem);
    writeFile(dir + "/a.pem", makeCert("Issuer A").cert_pem);
    writeFile(dir + "/z.key", "not a candidate");
    setMTime(dir + "/a.pem", 1600000000);
    setMTime(dir + "/b.pem", 1600000000);
    setMTime(dir + "/z.key", 1700000000);
    // Candidates are names ending in "pem", so z.key is skipped although it is newest. a.pem and
    // b.pem tie on time and the first name wins. The record's domain is that certificate's common
    // name.
    auto tie = panel.GetPanelCertPath();
    ASSERT_TRUE(tie.Ok());
    EXPECT_EQ(tie.Value(), (CertPath{"Issuer A", {dir + "/a.pem"}}));

    writeFile(dir + "/cpem", "no certificate here");  // "pem" without a dot counts
    setMTime(dir + "/cpem", 1650000000);
    // cpem is now the newest candidate but holds no certificate. Its domain becomes "cpanel-" plus
    // a 36-character identifier, and the failure is logged with its path.
    auto later = panel.GetPanelCertPath();
    ASSERT_TRUE(later.Ok());
    EXPECT_TRUE(later.Value().Domain.starts_with("cpanel-"));
    EXPECT_EQ(later.Value().Domain.size(), 7u + 36u);
    EXPECT_EQ(later.Value().Paths, Paths{dir + "/cpem"});
    EXPECT_TRUE(log.contains("level=error msg=\"failed get common name: error: No PEM data found\" path=" + dir +
                             "/cpem"));
}

TEST(CPanelPanelCert, MissingDirectoryFails) {
    TempDir root;
    writeCPanelProbe(root, "86.0");
    EXPECT_FALSE(ssl_cache::NewCPanel(root.path()).GetPanelCertPath().Ok());
}

TEST(CPanelLastModified, LatestOfIndexAndPanelCertificate) {
    TempDir root;
    writeCPanelProbe(root, "68.0 (build 5)");
    auto panel = ssl_cache::NewCPanel(root.path());
    // With neither the index nor a panel certificate present, LastModified is kZeroTime; otherwise
    // it is the later of the two mtimes.
    EXPECT_EQ(panel.LastModified().Value(), ssl_cache::kZeroTime);

    std::string index = root / "var/cpanel/ssl/apache_tls/.index.sqlite";
    std::string cert = root / "var/cpanel/ssl/cpanel/mycpanel.pem";
    writeFile(index, "");
    writeFile(cert, makeCert("CA").cert_pem);
    setMTime(index, 1600000100);
    setMTime(cert, 1600000000);
    EXPECT_EQ(panel.LastModified().Value(), timeOf(1600000100));
    setMTime(cert, 1600000200);
    EXPECT_EQ(panel.LastModified().Value(), timeOf(1600000200));
}

// ---- Plesk -----------------------------------------------------------------------------

class PleskTest : public ::testing::Test {
protected:
    TempDir root;
    LogCapture log;
    std::string vhosts = root / "etc/nginx/plesk.conf.d/vhosts";

    // The Plesk probe succeeds only for "version"; the next test shows detection follows its exit
    // status alone.
    void SetUp() override { writeScript(root / "usr/sbin/plesk", "[ \"$1\" = version ] || exit 9\necho Plesk"); }
    void vhost(const std::string &name, const std::string &text) { writeFile(vhosts + "/" + name, text); }
};

TEST_F(PleskTest, DetectionFollowsTheProbeStatus) {
    EXPECT_TRUE(ssl_cache::NewPlesk(root.path()).IsInstalled());
    writeScript(root / "usr/sbin/plesk", "exit 1");
    EXPECT_FALSE(ssl_cache::NewPlesk(root.path()).IsInstalled());
    TempDir empty;
    EXPECT_FALSE(ssl_cache::NewPlesk(empty.path()).IsInstalled());
}

TEST_F(PleskTest, OneRecordPerVirtualHostWithASingleNameAndACertificate) {
    vhost("a.conf",
          "server {\n  server_name www.a.example;\n  ssl_certificate /certs/a.pem;\n"
          "  ssl_certificate /certs/other.pem;\n}\n");
    vhost("b.conf", "server_name b.example c.example;\nssl_certificate /certs/b.pem;\n");
    vhost("c.conf", "server_name c.example;\n");
    vhost("d.conf",
          "server_name d.example alias.example;\nserver_name\tipv6.d.example;\n"
          "ssl_certificate   /certs/d one.pem; # trailing\n");
    vhost("e.conf.disabled", "server_name e.example;\nssl_certificate /certs/e.pem;\n");
    writeFile(root / "etc/nginx/plesk.conf.d/server.conf", "server_name ipv4.host.example;\nssl_certificate /certs/host.pem;\n");

    auto records = ssl_cache::NewPlesk(root.path()).GetUserCertsPath();
    ASSERT_TRUE(records.Ok());
    EXPECT_EQ(records.Value(), (std::vector<CertPath>{
                                   {"a.example", {"/certs/a.pem"}},
                                   {"d.example", {"/certs/d one.pem"}},
                                   {"host.example", {"/certs/host.pem"}},
                               }));
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(PleskTest, MissingServerConfIsLoggedAtEveryBuild) {
    vhost("a.conf", "server_name a.example;\nssl_certificate /certs/a.pem;\n");
    auto records = ssl_cache::NewPlesk(root.path()).GetUserCertsPath();
    ASSERT_TRUE(records.Ok());
    EXPECT_EQ(records.Value().size(), 1u);
    // Without server.conf the vhost records are still returned; the missing file is logged as
    // skipped along with its path.
    EXPECT_TRUE(log.contains("level=error msg=\"skipped file: "));
    EXPECT_TRUE(log.contains("path=" + (root / "etc/nginx/plesk.conf.d/server.conf")));
}

TEST_F(PleskTest, PanelRecordAndTimes) {
    auto plesk = ssl_cache::NewPlesk(root.path());
    // Before httpsd.pem exists the panel record fails. Afterwards its domain is the common name
    // read past the key that leads the file.
    EXPECT_FALSE(plesk.GetPanelCertPath().Ok());

    std::string pem = root / "usr/local/psa/admin/conf/httpsd.pem";
    writeFile(pem, makeCert("Plesk CA").key_pem + makeCert("Plesk CA").cert_pem);
    auto own = plesk.GetPanelCertPath();
    ASSERT_TRUE(own.Ok());
    EXPECT_EQ(own.Value(), (CertPath{"Plesk CA", {pem}}));

    fs::create_directories(vhosts);
    setMTime(vhosts, 1600000300);
    setMTime(pem, 1600000000);
    // LastModified is the later of the vhosts directory's mtime and httpsd.pem's mtime.
    EXPECT_EQ(plesk.LastModified().Value(), timeOf(1600000300));
    setMTime(pem, 1600000400);
    EXPECT_EQ(plesk.LastModified().Value(), timeOf(1600000400));
}

// ---- DirectAdmin ------------------------------------------------------------------------

class DirectAdminTest : public ::testing::Test {
protected:
    TempDir root;
    LogCapture log;
    std::string conf = root / "usr/local/directadmin/conf/directadmin.conf";

    void SetUp() override {
        // cert.pem is the certificate the cases point cacert at, so its common name becomes the
        // panel record's domain.
        writeScript(root / "usr/local/directadmin/custombuild/build", "[ \"$1\" = version ] || exit 9");
        writeFile(root / "cert.pem", makeCert("DA CA").cert_pem);
    }
    ssl_cache::DirectAdmin adapter() { return ssl_cache::NewDirectAdmin(root.path()); }
};

TEST_F(DirectAdminTest, PanelRecordFromTheMainConfiguration) {
    std::string cert = root / "cert.pem";
    struct Case {
        const char *name;
        std::string text;
        bool ok;
        Paths paths;
    };
    // Lines are key=value with optional spaces around '='. A record needs SSL=1 at some point, a
    // cacert and a cakey, and its paths are key, certificate and root certificate (empty if
    // absent). A later SSL=0 does not undo SSL=1, the last cacert wins, '#' lines and carriage
    // returns are dropped. A 65536-character line stops reading before cakey, while 65535 does
    // not. Failures give "not enough data".
    const std::vector<Case> cases = {
        {"no root certificate", "SSL=1\ncacert=" + cert + "\ncakey=/k.pem\n", true, {"/k.pem", cert, ""}},
        {"all three", "cakey = /k.pem\ncarootcert=/root.pem\nSSL = 1\ncacert= " + cert + "\n", true,
         {"/k.pem", cert, "/root.pem"}},
        {"later SSL=0 keeps SSL on", "SSL=1\ncacert=" + cert + "\ncakey=/k\nSSL=0\n", true, {"/k", cert, ""}},
        {"only SSL=0", "SSL=0\ncacert=" + cert + "\ncakey=/k\n", false, {}},
        {"commented cacert ignored", "SSL=1\n#cacert=/x\ncakey=/k\n", false, {}},
        {"later cacert wins", "SSL=1\ncacert=/first\ncacert=" + cert + "\ncakey=/k\n", true, {"/k", cert, ""}},
        {"carriage returns", "SSL=1\r\ncacert=" + cert + "\r\ncakey=/k\r\n", true, {"/k", cert, ""}},
        {"long line ends the file", "SSL=1\ncacert=" + cert + "\n" + std::string(65536, 'x') + "\ncakey=/k\n",
         false, {}},
        {"shorter line does not", "SSL=1\ncacert=" + cert + "\n" + std::string(65535, 'x') + "\ncakey=/k\n", true,
         {"/k", cert, ""}},
    };
    for (const auto &c : cases) {
        writeFile(conf, c.text);
        auto own = adapter().GetPanelCertPath();
        ASSERT_EQ(own.Ok(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(own.Value().Paths, c.paths) << c.name;
            EXPECT_EQ(own.Value().Domain, "DA CA") << c.name;
        } else {
            EXPECT_EQ(own.Err().Text(), "not enough data") << c.name;
        }
    }
    fs::remove(conf);
    // Without the configuration file the panel record fails.
    EXPECT_FALSE(adapter().GetPanelCertPath().Ok());
}

TEST_F(DirectAdminTest, UnreadableCertificateGivesAPrefixedIdentifier) {
    // When cacert cannot be opened, the record still succeeds. Its domain falls back to
    // "directadmin-" plus a 36-character identifier, and the open error is logged with the path.
    writeFile(conf, "SSL=1\ncacert=/nonexistent.pem\ncakey=/k\n");
    auto own = adapter().GetPanelCertPath();
    ASSERT_TRUE(own.Ok());
    EXPECT_TRUE(own.Value().Domain.starts_with("directadmin-"));
    EXPECT_EQ(own.Value().Domain.size(), 12u + 36u);
    EXPECT_TRUE(log.contains("msg=\"failed get common name: open /nonexistent.pem"));
    EXPECT_TRUE(log.contains("path=/nonexistent.pem"));
}

TEST_F(DirectAdminTest, OneRecordPerUser) {
    auto user = [&](const std::string &name, const std::string &text) {
        writeFile(root / ("usr/local/directadmin/data/users/" + name + "/httpd.conf"), text);
    };
    user("alice",
         "<VirtualHost *:443>\n  ServerName www.alice.example\n  ServerAlias alias.example\n"
         "  SSLCertificateFile /a.crt\n  SSLCertificateKeyFile /a.key\n</VirtualHost>\n"
         "<VirtualHost *:443>\n  ServerName second.example\n  SSLCertificateFile /second.crt\n</VirtualHost>\n");
    user("bob", "SSLCertificateKeyFile\t/b.key\nSSLCertificateFile /b.crt\n");
    user("carol", "ServerName carol.example\nSSLCertificateFile /c.crt\n");
    user("dave", "ServerAlias www.dave.example\nSSLCertificateKeyFile /d.key\nSSLCertificateFile /d.crt\n");

    auto records = adapter().GetUserCertsPath();
    ASSERT_TRUE(records.Ok());
    EXPECT_EQ(records.Value(), (std::vector<CertPath>{
                                   {"alice.example", {"/a.key", "/a.crt"}},
                                   {"", {"/b.key", "/b.crt"}},
                                   {"dave.example", {"/d.key", "/d.crt"}},
                               }));
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(DirectAdminTest, LastModifiedCoversUsersAndPanelFiles) {
    std::string alice = root / "usr/local/directadmin/data/users/alice/httpd.conf";
    writeFile(alice, "");
    writeFile(root / "k.pem", "");
    writeFile(conf, "SSL=1\ncacert=" + (root / "cert.pem") + "\ncakey=" + (root / "k.pem") + "\n");
    setMTime(alice, 1600000000);
    setMTime(root / "cert.pem", 1600000000);
    setMTime(root / "k.pem", 1600000500);
    // LastModified is the latest mtime over users' httpd.conf files and the files the panel record
    // names. directadmin.conf itself is not counted, since its fresh mtime would otherwise win.
    // Here k.pem is newest, and then alice's file once it is moved later.
    EXPECT_EQ(adapter().LastModified().Value(), timeOf(1600000500));
    setMTime(alice, 1600000900);
    EXPECT_EQ(adapter().LastModified().Value(), timeOf(1600000900));
    EXPECT_TRUE(adapter().IsInstalled());
}

}  // namespace
