/*
 * Configuration file and options of stowd, read in process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "config.h"
#include "shm_init.h"
#include "shm_segment.h"

namespace {

struct settings_holder {
    daemon_settings s = {};
    ~settings_holder() { daemon_settings_free(&s); }
};

std::string str(const char *p) { return p ? p : "<none>"; }

/* Reads text as a configuration file; the result of read_config. */
int read_text(settings_holder &h, const std::string &text, std::string *err = nullptr)
{
    char path[] = "/tmp/stowd-conf-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    h.s.config_path = strdup(path);
    testing::internal::CaptureStderr();
    int rc = read_config(&h.s);
    std::string e = testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    unlink(path);
    return rc;
}

TEST(StowdConfig, QuotedDataPathAloneLeavesDefaults)
{
    settings_holder h;
    ASSERT_EQ(read_text(h, "data_path = \"/var/lib/x.yaml\"\n"), 0);
    EXPECT_EQ(str(h.s.data_path), "/var/lib/x.yaml");
    EXPECT_EQ(h.s.log_path, nullptr);
    EXPECT_EQ(h.s.user, nullptr);
    EXPECT_EQ(h.s.data_size, 0);
    EXPECT_EQ(h.s.log_level, 0);
    daemon_settings_apply_defaults(&h.s);
    ASSERT_EQ(daemon_settings_default_paths(&h.s), 0);
    EXPECT_EQ(h.s.data_size, 10485760);
    EXPECT_EQ(h.s.log_level, 3);
    EXPECT_EQ(h.s.expired_check_interval, 60);
    EXPECT_EQ(h.s.no_save_restore, 0);
    EXPECT_EQ(h.s.enable_clean, 0);
    EXPECT_EQ(str(h.s.log_path), "/var/log/stowd/stowd.log");
    EXPECT_EQ(str(h.s.socket_path), "/var/run/stowd/stowd.sock");
    EXPECT_EQ(str(h.s.pid_path), "/var/run/stowd/stowd.pid");
}

TEST(StowdConfig, EveryKeyAndItsSyntax)
{
    settings_holder h;
    ASSERT_EQ(read_text(h, "  # data_path = /commented\n"
                           "\t# log_path = /also/commented\n"
                           "data_path='/d.yaml'\n"
                           "log_path = /first.log\n"
                           "log_path = /second.log\n"
                           "pid_path\t=\t/p.pid\n"
                           "socket_path = /s.sock trailing words\n"
                           "user = nobody\n"
                           "data_size = 10M\n"
                           "data_size = 2097152\n"
                           "log_level = debug\n"
                           "log_level = INFO\n"
                           "log_level = verbose\n"
                           "expired_check_interval = 60 # seconds\n"
                           "no_save_restore = 256\n"
                           "enable_clean = yes\n"
                           "unknown_key = 5\n"
                           "no equals sign here\n"
                           " = value without key\n"),
              0);
    EXPECT_EQ(str(h.s.data_path), "/d.yaml");
    EXPECT_EQ(str(h.s.log_path), "/first.log");
    EXPECT_EQ(str(h.s.pid_path), "/p.pid");
    EXPECT_EQ(str(h.s.socket_path), "/s.sock");
    EXPECT_EQ(str(h.s.user), "nobody");
    EXPECT_EQ(h.s.data_size, 2097152);   /* the last line wins */
    EXPECT_EQ(h.s.log_level, 4);         /* debug and verbose leave INFO */
    EXPECT_EQ(h.s.expired_check_interval, 60);
    EXPECT_EQ(h.s.no_save_restore, 0);   /* low 8 bits of 256 */
    EXPECT_EQ(h.s.enable_clean, 0);      /* no digits */
}

TEST(StowdConfig, NumbersTakeTheirLeadingDigits)
{
    struct {
        const char *line;
        int32_t data_size;
        int32_t interval;
        uint8_t clean;
    } cases[] = {
        {"data_size = 10M\nexpired_check_interval = 7x\nenable_clean = 1", 10, 7, 1},
        {"data_size = -5\nexpired_check_interval = -1\nenable_clean = 257", -5, -1, 1},
        {"data_size = +4096\nexpired_check_interval = 0\nenable_clean = 0", 4096, 0, 0},
        {"data_size = 4294967297\nexpired_check_interval = abc\nenable_clean = 255", 1, 0, 255},
    };
    for (auto &c : cases) {
        daemon_settings s = {};
        config_apply_line(&s, "data_path = /x");
        std::string text = c.line;
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                nl = text.size();
            config_apply_line(&s, text.substr(start, nl - start).c_str());
            start = nl + 1;
        }
        EXPECT_EQ(s.data_size, c.data_size) << c.line;
        EXPECT_EQ(s.expired_check_interval, c.interval) << c.line;
        EXPECT_EQ(s.enable_clean, c.clean) << c.line;
        daemon_settings_free(&s);
    }
}

TEST(StowdConfig, LongLineIsReadAsSeveralLines)
{
    /* 511 characters of padding end the first line; the rest is a line of its own */
    settings_holder h;
    std::string pad(511 - std::string("# ").size(), 'x');
    ASSERT_EQ(read_text(h, "# " + pad + "data_path = /tail.yaml\n"), 0);
    EXPECT_EQ(str(h.s.data_path), "/tail.yaml");
}

TEST(StowdConfig, RefusedFiles)
{
    shm_process_init();
    std::string small = std::to_string(init_memory_min_size() - 1);
    struct {
        const char *name;
        std::string text;
        const char *message;
    } cases[] = {
        {"no data_path", "log_path = /x.log\n", "Data path is required. Exit.\n"},
        {"data_size too small", "data_path = /x\ndata_size = " + small + "\n", "is too small"},
        {"negative data_size", "data_path = /x\ndata_size = -1\n", "is too small"},
    };
    for (auto &c : cases) {
        settings_holder h;
        std::string err;
        EXPECT_EQ(read_text(h, c.text, &err), -1) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
    settings_holder ok;
    std::string enough = std::to_string(init_memory_min_size());
    EXPECT_EQ(read_text(ok, "data_path = /x\ndata_size = " + enough + "\n"), 0);
}

TEST(StowdConfig, MissingFile)
{
    settings_holder h;
    h.s.config_path = strdup("/nonexistent/shdict.conf");
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_config(&h.s), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open config /nonexistent/shdict.conf: No such file or directory\n");
}

TEST(StowdOptions, Parsing)
{
    const std::string help = "\n-c | --config-path : path to config file. By default "
                             "/etc/corvane-ramparo/shdict.conf is used.\n"
                             "-D | --no-daemon   : do not go to background\n"
                             "-h | --help        : show this help and exit\n";
    struct {
        std::vector<std::string> args;
        config_verdict verdict;
        const char *config;
        bool no_daemon;
        bool prints_help;
    } cases[] = {
        {{}, CONFIG_GO_ON, nullptr, false, false},
        {{"-c", "/a.conf", "-D"}, CONFIG_GO_ON, "/a.conf", true, false},
        {{"--config-path", "/a.conf", "--config-path=/b.conf", "--no-daemon"}, CONFIG_GO_ON,
         "/b.conf", true, false},
        {{"stray", "-c/c.conf"}, CONFIG_GO_ON, "/c.conf", false, false},
        {{"-h"}, CONFIG_EXIT_OK, nullptr, false, true},
        {{"--help"}, CONFIG_EXIT_OK, nullptr, false, true},
        {{"-x"}, CONFIG_EXIT_FAIL, nullptr, false, true},
        {{"--bogus"}, CONFIG_EXIT_FAIL, nullptr, false, true},
        {{"-c"}, CONFIG_EXIT_FAIL, nullptr, false, true},
    };
    for (auto &c : cases) {
        std::vector<std::string> store{"stowd"};
        store.insert(store.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (auto &a : store)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        settings_holder h;
        testing::internal::CaptureStdout();
        config_verdict v = parse_options((int)store.size(), argv.data(), &h.s);
        std::string printed = testing::internal::GetCapturedStdout();
        std::string label = store.size() > 1 ? store[1] : "(none)";
        EXPECT_EQ(v, c.verdict) << label;
        EXPECT_EQ(str(h.s.config_path), str(c.config)) << label;
        EXPECT_EQ(h.s.no_daemon, c.no_daemon) << label;
        EXPECT_EQ(printed, c.prints_help ? help : "") << label;
    }
}

}  // namespace
