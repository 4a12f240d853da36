// Options, the TESTMODE variable and the service user.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "config.h"
#include "fixtures.h"

namespace {

using ssl_cache::CommandLine;

// Holds the parse result together with everything written to the output and error streams.
struct Parsed {
    CommandLine cli;
    std::string out, err;
};

// Sets or clears TESTMODE before parsing and clears it again afterwards, so one case's environment
// never leaks into the next.
Parsed parse(std::vector<std::string> args, const char *testmode_env = nullptr) {
    if (testmode_env) setenv("TESTMODE", testmode_env, 1);
    else unsetenv("TESTMODE");
    // The program path fills argv[0], so options start at argv[1].
    args.insert(args.begin(), "/usr/bin/corvane-ramparo-ssl-cache");
    std::vector<const char *> argv;
    for (const auto &a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    // argv holds pointers into `args`, which stays alive for the whole call.
    Parsed p{ssl_cache::parseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err), "", ""};
    p.out = out.str();
    p.err = err.str();
    unsetenv("TESTMODE");
    return p;
}

TEST(CommandLine, OptionsAndTheirForms) {
    struct Case {
        std::vector<std::string> args;
        const char *env;
        std::string pidfile;
        bool once, testmode;
    };
    const std::string def = ssl_cache::kDefaultPidFile;
    // Covers short and long forms, --flag=value booleans and the forms TESTMODE accepts. The last
    // two cases show that a command-line --testmode wins over the variable in either direction.
    const std::vector<Case> cases = {
        {{}, nullptr, def, false, false},
        {{"-1"}, nullptr, def, true, false},
        {{"--once"}, nullptr, def, true, false},
        {{"--once=false"}, nullptr, def, false, false},
        {{"--once=true"}, nullptr, def, true, false},
        {{"-p", "/x.pid"}, nullptr, "/x.pid", false, false},
        {{"--pidfile", "/y.pid", "-1"}, nullptr, "/y.pid", true, false},
        {{"--pidfile=/z.pid"}, nullptr, "/z.pid", false, false},
        {{"--testmode"}, nullptr, def, false, true},
        {{}, "1", def, false, true},
        {{}, "T", def, false, true},
        {{}, "TRUE", def, false, true},
        {{}, "True", def, false, true},
        {{}, "0", def, false, false},
        {{}, "false", def, false, false},
        {{"--testmode=false"}, "1", def, false, false},
        {{"--testmode"}, "0", def, false, true},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.args, c.env);
        std::string label = ::testing::PrintToString(c.args) + " TESTMODE=" + (c.env ? c.env : "(unset)");
        // exit_status is set only when parsing asks the program to stop, so a normal parse leaves
        // it empty.
        ASSERT_FALSE(p.cli.exit_status) << label << p.err;
        EXPECT_EQ(p.cli.config.PidFile, c.pidfile) << label;
        EXPECT_EQ(p.cli.config.Once, c.once) << label;
        EXPECT_EQ(p.cli.config.TestMode, c.testmode) << label;
    }
}

TEST(CommandLine, HelpVersionAndErrors) {
    Parsed help = parse({"--help"});
    // Help exits with status 0 and writes the option list to the output stream.
    EXPECT_EQ(help.cli.exit_status, 0);
    for (const char *text : {"-p,--pidfile", "Path to PID file", "/var/run/corvane-ramparo-ssl-cache.pid", "-1,--once",
                             "Update cache forcibly and exit"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    EXPECT_EQ(parse({"-h"}).cli.exit_status, 0);

    Parsed version = parse({"--version"});
    EXPECT_EQ(version.cli.exit_status, 0);
    // Version prints only a line feed.
    EXPECT_EQ(version.out, "\n");

    // An unknown option, a bad boolean value, -p without its value and a stray argument all exit
    // 255. Each prints usage followed by an error line on the error stream.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--bogus"}, {"--once=maybe"}, {"-p"}, {"extra"}}) {
        Parsed p = parse(bad);
        EXPECT_EQ(p.cli.exit_status, 255) << bad[0];
        EXPECT_TRUE(p.err.starts_with("Usage: corvane-ramparo-ssl-cache")) << p.err;
        EXPECT_NE(p.err.find("\nerror: "), std::string::npos) << p.err;
    }
    // An unparsable TESTMODE value fails the same way as a bad option.
    EXPECT_EQ(parse({}, "maybe").cli.exit_status, 255);
}

TEST(GetConfig, TestModeRunsAsTheInvokingUserWithALocalPidFile) {
    ssl_cache_test::LogCapture log;
    ssl_cache::Config parsed;
    parsed.TestMode = true;
    parsed.PidFile = "/elsewhere.pid";
    // Test mode replaces the given pid file with a local one and runs as the invoking user.
    auto cfg = ssl_cache::getConfig(parsed);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->PidFile, "./ssl-cache.pid");
    EXPECT_EQ(cfg->User.Uid, static_cast<long long>(::getuid()));
    EXPECT_EQ(cfg->User.Gid, static_cast<long long>(::getgid()));
}

TEST(GetConfig, MissingServiceUserYieldsNothing) {
    // Runs only where the service user is absent, because the check needs the lookup to fail.
    if (ssl_cache::lookupUser(ssl_cache::kServiceUser).Ok()) GTEST_SKIP() << "the service user exists here";
    ssl_cache_test::LogCapture log;
    // Outside test mode the service user must be looked up; when it is missing, no config is
    // returned and an error is logged.
    EXPECT_FALSE(ssl_cache::getConfig(ssl_cache::Config{}));
    EXPECT_TRUE(log.contains("level=error msg=\"get user failed: no such user: corvane-ramparo\""));
}

}  // namespace
