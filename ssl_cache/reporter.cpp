// Error reports over libcurl. See reporter.h.
#include "reporter.h"

#include <algorithm>
#include <curl/curl.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace ssl_cache {

namespace {
const char *kClient = "corvane-ramparo-ssl-cache";

std::string sentryLevel(Level level) {
    switch (level) {
    case Level::Panic:
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    default: return "debug";
    }
}

std::string isoTime(Time t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
    struct tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string hostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

StackFrame parseSymbol(const std::string &sym, void *addr) {
    // "module(function+0x12) [0x...]" or "module(+0x12) [0x...]"
    StackFrame frame;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%p", addr);
    frame.address = hex;
    size_t open = sym.find('('), plus = sym.find('+', open), close = sym.find(')', open);
    frame.module = sym.substr(0, open);
    if (open != std::string::npos && plus != std::string::npos && plus < close && plus > open + 1) {
        std::string mangled = sym.substr(open + 1, plus - open - 1);
        int status = 0;
        char *plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        frame.function = status == 0 && plain ? plain : mangled;
        std::free(plain);
    }
    return frame;
}
}  // namespace

// ---- DSN -----------------------------------------------------------------------

Result<Dsn> Dsn::Parse(const std::string &text) {
    if (text.empty()) return Error("no reporting endpoint");
    CURLU *url = curl_url();
    if (!url) return Error("out of memory");
    Dsn dsn;
    auto part = [&](CURLUPart what, std::string &out) {
        char *value = nullptr;
        if (curl_url_get(url, what, &value, 0) == CURLUE_OK && value) out = value;
        curl_free(value);
    };
    Error err;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        err = Error("invalid DSN: " + text);
    } else {
        std::string port, path;
        part(CURLUPART_SCHEME, dsn.scheme);
        part(CURLUPART_USER, dsn.public_key);
        part(CURLUPART_PASSWORD, dsn.secret_key);
        part(CURLUPART_HOST, dsn.host);
        part(CURLUPART_PORT, port);
        part(CURLUPART_PATH, path);
        if (!port.empty()) dsn.host += ":" + port;
        size_t slash = path.rfind('/');
        dsn.project = slash == std::string::npos ? path : path.substr(slash + 1);
        dsn.path_prefix = slash == std::string::npos ? "" : path.substr(0, slash);
        if (dsn.public_key.empty() || dsn.host.empty() || dsn.project.empty())
            err = Error("invalid DSN: " + text);
    }
    curl_url_cleanup(url);
    if (err) return err;
    return dsn;
}

std::string Dsn::StoreUrl() const {
    return scheme + "://" + host + path_prefix + "/api/" + project + "/store/";
}

// ---- events ---------------------------------------------------------------------

std::vector<StackFrame> CaptureStack(int skip) {
    void *addrs[64];
    int n = ::backtrace(addrs, 64);
    char **symbols = ::backtrace_symbols(addrs, n);
    std::vector<StackFrame> frames;
    for (int i = skip + 1; i < n; i++)
        frames.push_back(parseSymbol(symbols ? symbols[i] : "", addrs[i]));
    std::free(symbols);
    std::reverse(frames.begin(), frames.end());
    return frames;
}

std::string EncodeReport(const Report &report, const std::string &release, Time now) {
    using nlohmann::json;
    json frames = json::array();
    for (const auto &f : report.frames)
        frames.push_back({{"function", f.function}, {"module", f.module}, {"instruction_addr", f.address}});
    json extra = json::object();
    for (const auto &[k, v] : report.extra) extra[k] = v;
    json event = {
        {"event_id", report.event_id},
        {"timestamp", isoTime(now)},
        {"level", sentryLevel(report.level)},
        {"logger", kClient},
        {"platform", "native"},
        {"release", release},
        {"server_name", hostName()},
        {"message", report.message},
        {"extra", extra},
        {"exception",
         {{"values", json::array({{{"type", report.exception_type},
                                   {"value", report.exception_value},
                                   {"stacktrace", {{"frames", frames}}}}})}}},
        {"breadcrumbs",
         {{"values", json::array({{{"timestamp", isoTime(now)},
                                   {"type", "error"},
                                   {"category", "error"},
                                   {"level", "error"},
                                   {"message", report.exception_value}}})}}},
    };
    return event.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- delivery ---------------------------------------------------------------------

Reporter::Reporter(Dsn dsn, std::string release, std::chrono::milliseconds timeout)
    : dsn_(std::move(dsn)), release_(std::move(release)), timeout_(timeout) {}

Result<std::unique_ptr<Reporter>> Reporter::Create(const std::string &dsn, const std::string &release,
                                                   std::chrono::milliseconds timeout) {
    Result<Dsn> parsed = Dsn::Parse(dsn);
    if (!parsed.Ok()) return parsed.Err();
    static std::once_flag curl_once;
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return std::unique_ptr<Reporter>(new Reporter(parsed.Value(), release, timeout));
}

Error Reporter::Send(const Report &report) const {
    std::string body = EncodeReport(report, release_,
                                    std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now()));
    CURL *curl = curl_easy_init();
    if (!curl) return Error("curl: cannot create a handle");
    std::string auth = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + std::string(kClient) + "/" +
                       release_ + ", sentry_key=" + dsn_.public_key;
    if (!dsn_.secret_key.empty()) auth += ", sentry_secret=" + dsn_.secret_key;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, auth.c_str());
    std::string url = dsn_.StoreUrl();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                     +[](char *, size_t size, size_t n, void *) -> size_t { return size * n; });
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return Error(std::string("report not delivered: ") + curl_easy_strerror(rc));
    if (status < 200 || status > 299) return Error("report rejected: HTTP " + std::to_string(status));
    return {};
}

ReporterHook::ReporterHook(std::unique_ptr<Reporter> reporter) : reporter_(std::move(reporter)) {}

bool ReporterHook::Fires(Level level) const {
    return level == Level::Panic || level == Level::Fatal || level == Level::Error;
}

void ReporterHook::Fire(const Entry &entry, const std::string &) {
    Report report;
    std::string id = NewUUID();
    std::erase(id, '-');
    report.event_id = id;
    report.level = entry.level;
    report.message = entry.message;
    report.exception_type = !entry.exception_type.empty() ? entry.exception_type
                            : entry.err                  ? "ssl_cache::Error"
                                                         : "message";
    report.exception_value = entry.err ? entry.err->Text() : entry.message;
    report.frames = CaptureStack(1);
    report.extra = entry.fields;
    // A report that cannot be delivered is dropped: logging must go on.
    (void)reporter_->Send(report);
}

}  // namespace ssl_cache
