// Command line and service user. See config.h.
#include "config.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "logger.h"

namespace ssl_cache {

namespace {

// The usage line and the reason, as a command-line error is shown.
std::string failureMessage(const CLI::App *app, const CLI::Error &e) {
    return "Usage: " + app->get_name() + " [OPTIONS]\nerror: " + std::string(e.what()) + "\n";
}

}  // namespace

CommandLine parseCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err) {
    CommandLine result;
    Config &cfg = result.config;
    // With argc 0 the fixed service name is used. The next line strips any directory, so
    // "/usr/sbin/x" becomes "x".
    std::string name = argc > 0 ? argv[0] : "corvane-ramparo-ssl-cache";
    name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    try {
        CLI::App app{"", name};
        app.set_version_flag("--version", "");
        app.failure_message(failureMessage);
        // capture_default_str makes help show the default PID path that cfg already holds.
        app.add_option("-p,--pidfile", cfg.PidFile, "Path to PID file")->capture_default_str();
        app.add_flag("-1,--once", cfg.Once, "Update cache forcibly and exit")->default_str("false");
        // The flag is also filled from the TESTMODE environment variable.
        app.add_flag("--testmode", cfg.TestMode)->envname("TESTMODE");
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError &e) {
            // Help and version are "errors" of status 0 for the parser.
            int status = app.exit(e, out, err);
            // Help and version exit with 0. Any nonzero parser status is reported as 255, and a
            // set exit_status tells the caller to exit without running.
            result.exit_status = status == 0 ? 0 : 255;
        }
    } catch (const std::exception &e) {
        // Other exceptions, such as errors while the options are set up, are also reported as 255.
        err << "error: " << e.what() << "\n";
        result.exit_status = 255;
    }
    return result;
}

Result<UserConfig> lookupUser(const std::string &name) {
    struct passwd pw{}, *found = nullptr;
    // The buffer is fixed at 16384 bytes. An entry that does not fit makes getpwnam_r return a
    // nonzero code, and that is reported as an error.
    std::vector<char> buf(16384);
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // A nonzero rc is the errno value itself. A zero rc with no entry means the user does not
    // exist.
    if (rc != 0) return Error("cannot look up user " + name + ": " + Error::FromErrno(rc).Text());
    if (!found) return Error("no such user: " + name);
    return UserConfig{static_cast<long long>(pw.pw_uid), static_cast<long long>(pw.pw_gid)};
}

Result<std::string> currentUserName() {
    struct passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    uid_t uid = ::getuid();
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc != 0) return Error("cannot look up user id " + std::to_string(uid) + ": " + Error::FromErrno(rc).Text());
    if (!found) return Error("no user with id " + std::to_string(uid));
    return std::string(pw.pw_name);
}

// Test mode overrides the PID file even when -p was given, and it looks up the invoking user
// instead of the service user. Every lookup failure is logged and yields nothing.
std::optional<Config> getConfig(const Config &parsed) {
    Config cfg = parsed;
    std::string user = kServiceUser;
    if (cfg.TestMode) {
        cfg.PidFile = kTestModePidFile;
        Result<std::string> current = currentUserName();
        if (!current.Ok()) {
            Log().Error("get user failed: ", current.Err());
            return std::nullopt;
        }
        user = current.Value();
    }
    Result<UserConfig> ids = lookupUser(user);
    if (!ids.Ok()) {
        Log().Error("get user failed: ", ids.Err());
        return std::nullopt;
    }
    cfg.User = ids.Value();
    return cfg;
}

}  // namespace ssl_cache
