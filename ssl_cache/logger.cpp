// Levelled logger with key=value fields and its hooks. See logger.h.
#include "logger.h"

#include <algorithm>
#include <cxxabi.h>
#include <exception>
#include <string_view>
#include <nlohmann/json.hpp>
#include <syslog.h>
#include <typeinfo>

#include "reporter.h"

namespace ssl_cache {

// Turns entries into one key=value text line each, writes the line to the sink and then hands the
// entry to the hooks that accept its level. Formatting happens before the mutex is taken; the sink
// write and the hook calls run under it, so lines and hook calls from different threads never
// interleave. Because std::mutex is not recursive, a hook that logs through the same logger would
// deadlock. The file also keeps the lazily created process-wide logger, wires up the system log
// and the error reporter, and logs exceptions escaping CapturePanic before raising them again.
const char *LevelName(Level level) {
    switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
    }
    return "unknown";
}

namespace {

// An empty value is quoted, so it shows as "" instead of vanishing after the equals sign.
bool needsQuoting(const std::string &text) {
    if (text.empty()) return true;
    return !std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    });
}

std::string quoteIfNeeded(const std::string &text) {
    if (!needsQuoting(text)) return text;
    // The JSON string form escapes quotes and control characters. The replace handler puts U+FFFD
    // in place of invalid UTF-8 instead of throwing; for example, panel detected becomes "panel
    // detected" in quotes.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Uses local time with fractional seconds dropped. %z gives +hhmm, and the last two digits are
// split off to insert a colon, so "+0530" becomes "+05:30".
std::string rfc3339(Time t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
    struct tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string_view text = buf;
    // "+0000" -> "+00:00"
    return std::string(text.substr(0, text.size() - 2)) + ":" + std::string(text.substr(text.size() - 2));
}

// __cxa_demangle returns a malloc'd buffer, or null on failure, in which case the mangled name is
// kept. free accepts null.
std::string demangle(const char *name) {
    int status = 0;
    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && plain ? plain : name;
    std::free(plain);
    return text;
}

}  // namespace

// ---- logger ----------------------------------------------------------------

Logger::Logger() : sink_([](const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::AddHook(std::unique_ptr<Hook> hook) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(std::move(hook));
}

std::string Logger::Format(const Entry &entry) const {
    std::string msg = entry.message;
    // Only one trailing line feed is removed, which keeps each entry on a single line.
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    std::string line = "time=" + quoteIfNeeded(rfc3339(entry.time)) + " level=" + LevelName(entry.level) +
                       " msg=" + quoteIfNeeded(msg);
    // The fields are copied and stably sorted by key, so duplicate keys keep their given order:
    // {b=1, a=2, b=3} becomes a=2 b=1 b=3.
    Fields fields = entry.fields;
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[key, value] : fields) line += " " + key + "=" + quoteIfNeeded(value);
    return line;
}

void Logger::Log(Entry entry) {
    // Levels are ordered from Panic up to Trace, so this drops only Debug and Trace.
    if (entry.level > Level::Info) return;
    std::string line = Format(entry);
    std::lock_guard lock(mutex_);
    sink_(line + "\n");
    for (auto &hook : hooks_)
        if (hook->Fires(entry.level)) hook->Fire(entry, line);
}

static Entry makeEntry(Level level, std::string msg, Fields fields) {
    return Entry{std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                 level, std::move(msg), std::move(fields), std::nullopt, ""};
}

void Logger::Info(const std::string &msg, Fields fields) { Log(makeEntry(Level::Info, msg, std::move(fields))); }

void Logger::Warn(const std::string &msg, Fields fields) { Log(makeEntry(Level::Warn, msg, std::move(fields))); }

void Logger::Warn(const std::string &prefix, const ssl_cache::Error &err, Fields fields) {
    // The message is the prefix joined with the error text, and the error itself stays on the
    // entry for the hooks.
    Entry e = makeEntry(Level::Warn, prefix + err.Text(), std::move(fields));
    e.err = err;
    Log(std::move(e));
}

void Logger::Error(const std::string &msg, Fields fields) { Log(makeEntry(Level::Error, msg, std::move(fields))); }

void Logger::Error(const std::string &prefix, const ssl_cache::Error &err, Fields fields) {
    Entry e = makeEntry(Level::Error, prefix + err.Text(), std::move(fields));
    e.err = err;
    Log(std::move(e));
}

void Logger::Fatal(const std::string &msg, Fields fields) {
    Log(makeEntry(Level::Fatal, msg, std::move(fields)));
    // std::exit does not unwind the stack, so destructors of local objects in the callers do not
    // run.
    std::exit(1);
}

void Logger::Panic(const std::string &msg, const std::string &exception_type) {
    Entry e = makeEntry(Level::Panic, msg, {});
    e.exception_type = exception_type;
    Log(std::move(e));
}

// ---- system log --------------------------------------------------------------

SyslogHook::SyslogHook(Writer writer) : writer_(std::move(writer)) {}

int SyslogHook::Severity(Level level) {
    switch (level) {
    case Level::Panic:
    case Level::Fatal: return LOG_CRIT;
    case Level::Error: return LOG_ERR;
    case Level::Warn: return LOG_WARNING;
    case Level::Info: return LOG_INFO;
    case Level::Debug:
    case Level::Trace: return LOG_DEBUG;
    }
    return LOG_DEBUG;
}

void SyslogHook::Fire(const Entry &entry, const std::string &line) { writer_(Severity(entry.level), line); }

// ---- process-wide logger -------------------------------------------------------

namespace {
std::mutex global_mutex;
std::shared_ptr<Logger> global_logger;
}  // namespace

// The returned reference stays valid only while global_logger, or another shared_ptr, still owns
// that logger. SetLogger releases the old one.
Logger &Log() {
    std::lock_guard lock(global_mutex);
    if (!global_logger) global_logger = std::make_shared<Logger>();
    return *global_logger;
}

void SetLogger(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(global_mutex);
    global_logger = std::move(logger);
}

std::shared_ptr<Logger> SetupLogger(const std::string &version, const std::string &argv0,
                                    const std::string &dsn) {
    auto logger = std::make_shared<Logger>();

    // openlog keeps the pointer, so the tag must live as long as the process.
    static std::string tag;
    // Keeps the text after the last slash, so "/usr/sbin/ssl_cache" becomes "ssl_cache"; a name
    // with no slash is kept whole.
    tag = argv0.substr(argv0.rfind('/') == std::string::npos ? 0 : argv0.rfind('/') + 1);
    ::openlog(tag.c_str(), LOG_NDELAY, LOG_KERN);
    logger->AddHook(std::make_unique<SyslogHook>(
        [](int severity, const std::string &line) { ::syslog(severity | LOG_KERN, "%s", line.c_str()); }));

    // If creating the reporter fails, no reporter hook is added and nothing is logged about it.
    Result<std::unique_ptr<Reporter>> reporter = Reporter::Create(dsn, version, std::chrono::seconds(3));
    if (reporter.Ok()) logger->AddHook(std::make_unique<ReporterHook>(std::move(reporter.Value())));

    SetLogger(logger);
    return logger;
}

// A bare throw re-raises the original exception object. typeid gives the dynamic type of a
// std::exception, and for any other exception the type comes from the ABI's current exception.
int CapturePanic(Logger &logger, const std::function<int()> &body) {
    try {
        return body();
    } catch (const std::exception &e) {
        logger.Panic(e.what(), demangle(typeid(e).name()));
        throw;
    } catch (...) {
        const std::type_info *type = abi::__cxa_current_exception_type();
        logger.Panic("unknown fault", type ? demangle(type->name()) : "unknown");
        throw;
    }
}

}  // namespace ssl_cache
