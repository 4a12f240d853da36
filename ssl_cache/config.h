// The service's configuration: command line, the TESTMODE variable and the
// numeric identity of the service user.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "result.h"

namespace ssl_cache {

inline constexpr const char *kDefaultPidFile = "/var/run/corvane-ramparo-ssl-cache.pid";
inline constexpr const char *kTestModePidFile = "./ssl-cache.pid";
inline constexpr const char *kServiceUser = "corvane-ramparo";

struct UserConfig {
    long long Uid = 0;
    long long Gid = 0;
};

struct Config {
    std::string PidFile = kDefaultPidFile;
    bool Once = false;
    bool TestMode = false;
    UserConfig User;
};

// What the command line asked for: a configuration to run with, or an exit
// status after help, version or a command-line error was printed.
struct CommandLine {
    Config config;
    std::optional<int> exit_status;
};

// Parses options and the TESTMODE variable (read from the environment;
// options override it). Help and version go to `out`, errors to `err`.
CommandLine parseCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

// The configuration with the service user resolved (the invoking user and
// "./ssl-cache.pid" in test mode). Nothing when the user cannot be resolved;
// the cause is logged.
std::optional<Config> getConfig(const Config &parsed);

Result<UserConfig> lookupUser(const std::string &name);
Result<std::string> currentUserName();

}  // namespace ssl_cache
