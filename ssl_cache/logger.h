// The updater's levelled logger.
//
// One entry is one text line on standard error:
//   time="2026-12-16T06:48:41+00:00" level=info msg="panel detected" panel=cPanel
// Fields follow the message, sorted by key; a value is quoted only when it
// holds anything beyond letters, digits and "-._/@^+". Entries below info are
// dropped. Hooks (the system log, the error-reporting service) see every
// entry of their levels after the line is written; a fatal entry then ends
// the process with status 1. The logger is shared by the main flow and the
// update loop, so writing an entry is serialised.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"
#include "utils.h"

namespace ssl_cache {

enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

const char *LevelName(Level level);

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Entry {
    Time time;
    Level level;
    std::string message;
    Fields fields;
    std::optional<Error> err;      // the error behind the message, if any
    std::string exception_type;    // set for faults caught by CapturePanic
};

class Hook {
public:
    virtual ~Hook() = default;
    virtual bool Fires(Level level) const = 0;
    // `line` is the entry exactly as written to standard error, without the line feed.
    virtual void Fire(const Entry &entry, const std::string &line) = 0;
};

class Logger {
public:
    using Sink = std::function<void(const std::string &line)>;

    Logger();  // writes to standard error
    explicit Logger(Sink sink);

    void AddHook(std::unique_ptr<Hook> hook);

    void Log(Entry entry);
    void Info(const std::string &msg, Fields fields = {});
    void Warn(const std::string &msg, Fields fields = {});
    void Warn(const std::string &prefix, const ssl_cache::Error &err, Fields fields = {});
    void Error(const std::string &msg, Fields fields = {});
    void Error(const std::string &prefix, const ssl_cache::Error &err, Fields fields = {});
    // Writes the entry, then ends the process with status 1.
    [[noreturn]] void Fatal(const std::string &msg, Fields fields = {});
    // Writes the entry at panic level; the caller raises the fault again.
    void Panic(const std::string &msg, const std::string &exception_type);

    std::string Format(const Entry &entry) const;

private:
    Sink sink_;
    std::vector<std::unique_ptr<Hook>> hooks_;
    std::mutex mutex_;
};

// Sends every entry to the system log, with the severity of its level.
class SyslogHook : public Hook {
public:
    using Writer = std::function<void(int priority, const std::string &line)>;
    explicit SyslogHook(Writer writer);
    bool Fires(Level) const override { return true; }
    void Fire(const Entry &entry, const std::string &line) override;
    static int Severity(Level level);

private:
    Writer writer_;
};

// The process-wide logger; a plain logger to standard error until set.
Logger &Log();
void SetLogger(std::shared_ptr<Logger> logger);

// Builds the process-wide logger: standard error, the system log under the
// base name of `argv0`, and error reports to `dsn` (empty: no reports).
std::shared_ptr<Logger> SetupLogger(const std::string &version, const std::string &argv0,
                                    const std::string &dsn);

// Runs `body`; a fault (exception) escaping it is logged at panic level,
// which reports it, and then raised again so the process still ends
// abnormally. Objects of `body` are destroyed before the entry is written.
int CapturePanic(Logger &logger, const std::function<int()> &body);

}  // namespace ssl_cache
