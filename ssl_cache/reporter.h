// Client of a Sentry-compatible error-reporting endpoint.
//
// A DSN "scheme://public[:secret]@host[:port][/prefix]/project" names the
// endpoint; each report is one JSON event posted to
// "<scheme>://<host>[:port][/prefix]/api/<project>/store/" and delivered
// synchronously, waiting at most the configured time. A report carries the
// level, message, release, the error as exception (type and text) with the
// stack of the logging call, and the error again as a breadcrumb.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "logger.h"
#include "result.h"

namespace ssl_cache {

struct Dsn {
    std::string scheme, public_key, secret_key, host, path_prefix, project;

    static Result<Dsn> Parse(const std::string &text);
    std::string StoreUrl() const;
};

struct StackFrame {
    std::string function;  // demangled when possible
    std::string module;    // the object file the code belongs to
    std::string address;   // "0x..." instruction address
};

struct Report {
    std::string event_id;  // 32 lowercase hex digits
    Level level = Level::Error;
    std::string message;
    std::string exception_type;
    std::string exception_value;
    std::vector<StackFrame> frames;  // oldest call first
    Fields extra;
};

// The stack of the caller, innermost frames of the capture left out.
std::vector<StackFrame> CaptureStack(int skip);

// The JSON event of one report.
std::string EncodeReport(const Report &report, const std::string &release, Time now);

class Reporter {
public:
    // Fails on an empty or malformed DSN: reporting is then off.
    static Result<std::unique_ptr<Reporter>> Create(const std::string &dsn, const std::string &release,
                                                    std::chrono::milliseconds timeout);
    Error Send(const Report &report) const;

private:
    Reporter(Dsn dsn, std::string release, std::chrono::milliseconds timeout);
    Dsn dsn_;
    std::string release_;
    std::chrono::milliseconds timeout_;
};

// Reports every panic, fatal and error entry.
class ReporterHook : public Hook {
public:
    explicit ReporterHook(std::unique_ptr<Reporter> reporter);
    bool Fires(Level level) const override;
    void Fire(const Entry &entry, const std::string &line) override;

private:
    std::unique_ptr<Reporter> reporter_;
};

}  // namespace ssl_cache
