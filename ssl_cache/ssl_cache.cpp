// The certificate cache file. See ssl_cache.h.
#include "ssl_cache.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include "logger.h"

namespace ssl_cache {

// ---- escaping -------------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 copied unchanged: the printable ASCII range without the
// two characters that need a backslash.
constexpr std::array<bool, 128> kPlainAscii = [] {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 0x7f; c++) t[c] = c != '"' && c != '\\';
    return t;
}();

void appendHex(std::string &out, const char *prefix, uint32_t value, int digits) {
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

void appendAsciiEscape(std::string &out, unsigned char c) {
    switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    case '"': out += "\\"; break;  // backslash + quote, and the quote is removed
    case 0x7f: out += "\\u007f"; break;
    default: appendHex(out, "\\x", c, 2); break;
    }
}

// Letters, marks, numbers, punctuation and symbols.
bool isPrintable(utf8proc_int32_t cp) {
    utf8proc_category_t cat = utf8proc_category(cp);
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

}  // namespace

std::string CustomQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        if (bytes[i] < 0x80) {
            size_t run = i;
            while (run < n && bytes[run] < 0x80 && kPlainAscii[bytes[run]]) run++;
            if (run > i) {
                out.append(text.data() + i, run - i);
                i = run;
                continue;
            }
            appendAsciiEscape(out, bytes[i++]);
            continue;
        }
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t len = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
        if (len <= 0) {
            appendHex(out, "\\x", bytes[i++], 2);
        } else {
            if (isPrintable(cp)) out.append(text.data() + i, static_cast<size_t>(len));
            else if (cp < 0x10000) appendHex(out, "\\u", static_cast<uint32_t>(cp), 4);
            else appendHex(out, "\\U", static_cast<uint32_t>(cp), 8);
            i += static_cast<size_t>(len);
        }
    }
    return out;
}

Result<std::string> loadCertForCache(const std::string &path) {
    if (path.empty()) return Error("empty path");
    Result<std::string> data = ReadFile(path);
    if (!data.Ok()) return data.Err();
    return CustomQuote(data.Value());
}

// ---- building the file ---------------------------------------------------------

namespace {

// Removes the temporary file unless the build put it in place.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
    ~TempFileGuard() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    void Release() { path_.clear(); }

private:
    std::string path_;
};

Error writeAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::FromErrno(errno);
        done += static_cast<size_t>(n);
    }
    return {};
}

std::string formatRecord(const CertPath &record) {
    std::string line = record.Domain + ";;";
    bool first = true;
    for (const auto &path : record.Paths) {
        Result<std::string> text = loadCertForCache(path);
        if (!text.Ok()) {
            Log().Info(text.Err().Text());
            continue;
        }
        if (!first) line += "\\n";
        line += text.Value();
        first = false;
    }
    line += '\n';
    return line;
}

// Gives the finished file to the service user, with the panel time as its
// modification time (the panel's zero time has no file representation, so
// the file then keeps the time of the build).
Error setAttributes(const std::string &path, Time mtime, const Config &config) {
    if (::chmod(path.c_str(), 0600) != 0) return Error::FromErrno("chmod", path, errno);
    if (::chown(path.c_str(), static_cast<uid_t>(config.User.Uid), static_cast<gid_t>(config.User.Gid)) != 0)
        return Error::FromErrno("chown", path, errno);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    if (mtime == kZeroTime) {
        times[1] = times[0];
    } else {
        auto ns = mtime.time_since_epoch().count();
        times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
        times[1].tv_nsec = static_cast<long>(ns % 1000000000);
        if (times[1].tv_nsec < 0) {
            times[1].tv_nsec += 1000000000;
            times[1].tv_sec -= 1;
        }
    }
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Error::FromErrno("utimensat", path, errno);
    return {};
}

}  // namespace

Result<size_t> makeSSLCache(const Panel &panel, Time mtime, const std::string &path, const Config &config) {
    std::string tmp = path + NewUUID();

    std::vector<CertPath> records;
    Result<std::vector<CertPath>> users = panel.GetUserCertsPath();
    if (users.Ok()) records = std::move(users.Value());
    else Log().Warn("get user certs path failed: ", users.Err());
    Result<CertPath> own = panel.GetPanelCertPath();
    if (own.Ok()) records.push_back(std::move(own.Value()));
    else Log().Warn("get panel certs path failed: ", own.Err());

    // The file holds every private key of the host: outside test mode nobody
    // but its owner may read it, not even while it is being written.
    mode_t mode = config.TestMode ? 0666 : 0600;
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Error("can't create file: " + Error::FromErrno("open", tmp, errno).Text());
    TempFileGuard guard(tmp);

    for (const auto &record : records)
        if (Error err = writeAll(fd, formatRecord(record)))
            Log().Error("can't write string: ", Error("write " + tmp + ": " + err.Text()));

    if (::close(fd) != 0)
        return Error("can't write temporaty file (" + tmp + "): " + Error::FromErrno("close", tmp, errno).Text());
    if (!config.TestMode)
        if (Error err = setAttributes(tmp, mtime, config)) return err;
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return Error("rename " + tmp + " " + path + ": " + Error::FromErrno(errno).Text());
    guard.Release();
    return records.size();
}

Error CacheUpdater::updateSSLCache(const Panel &panel, bool force) {
    Result<Time> mtime = panel.LastModified();
    if (!mtime.Ok()) return mtime.Err();
    Log().Info("got mtime " + FormatTime(mtime.Value()) + "\n");
    if (!force && mtime.Value() <= lastUpdateTime_) return {};

    Result<size_t> count = makeSSLCache(panel, mtime.Value(), path_, config_);
    if (!count.Ok()) return Error("make and write ssl cache failed: " + count.Err().Text());
    lastUpdateTime_ = mtime.Value();
    Log().Info("ssl cache updated certificates",
               {{"count", std::to_string(count.Value())}, {"update time", FormatTime(lastUpdateTime_)}});
    return {};
}

}  // namespace ssl_cache
