// File helpers, certificate names, UUIDs and probe programs. See utils.h.
#include "utils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <memory>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

extern char **environ;

namespace ssl_cache {

Error Error::FromErrno(int err) { return Error(std::strerror(err)); }

Error Error::FromErrno(const std::string &op, const std::string &path, int err) {
    return Error(op + " " + path + ": " + std::strerror(err));
}

// ---- file status -------------------------------------------------------

Error RealFileSystem::Stat(const std::string &path, struct stat *st) const {
    if (::stat(path.c_str(), st) != 0) return Error::FromErrno("stat", path, errno);
    return {};
}

namespace {
std::mutex fs_mutex;
std::shared_ptr<const FileSystem> current_fs = std::make_shared<RealFileSystem>();

std::shared_ptr<const FileSystem> fileSystem() {
    std::lock_guard lock(fs_mutex);
    return current_fs;
}
}  // namespace

void SetFileSystem(std::shared_ptr<const FileSystem> fs) {
    std::lock_guard lock(fs_mutex);
    current_fs = std::move(fs);
}

Result<Time> getMTime(const std::string &path) {
    struct stat st{};
    if (Error err = fileSystem()->Stat(path, &st)) return err;
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return Time(since);
}

Time maxModified(const std::vector<std::string> &paths) {
    Time latest = kZeroTime;
    for (const auto &path : paths) {
        Result<Time> t = getMTime(path);
        if (t.Ok() && t.Value() > latest) latest = t.Value();
    }
    return latest;
}

// ---- whole files and patterns -------------------------------------------

Result<std::string> ReadFile(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno("open", path, errno);
    std::string data;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size) + 1);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return Error::FromErrno("read", path, err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

namespace {
std::vector<std::string> splitPath(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}
}  // namespace

namespace {
bool hasWildcard(const std::string &part) { return part.find_first_of("*?[\\") != std::string::npos; }

// Entries of `dir` whose names match `pattern`, in name order.
std::vector<std::string> matchEntries(const std::string &dir, const std::string &pattern) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir.empty() ? "/" : dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        // No FNM_PERIOD: a wildcard matches a leading dot too.
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}
}  // namespace

Result<std::vector<std::string>> GlobSorted(const std::string &pattern) {
    // Expand one path element at a time, so that matches come out ordered by
    // the first directory, then the next, then the name.
    std::vector<std::string> parts = splitPath(pattern);
    std::vector<std::string> found{parts.front()};
    for (size_t i = 1; i < parts.size(); i++) {
        std::vector<std::string> next;
        for (const auto &base : found) {
            if (!hasWildcard(parts[i])) {
                next.push_back(base + "/" + parts[i]);
                continue;
            }
            for (const auto &name : matchEntries(base, parts[i])) next.push_back(base + "/" + name);
        }
        found = std::move(next);
    }
    // Literal elements name paths that must exist.
    std::erase_if(found, [](const std::string &p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) != 0;
    });
    return found;
}

std::string JoinPath(const std::vector<std::string> &elems) {
    std::string joined;
    for (const auto &e : elems) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    std::string normal = std::filesystem::path(joined).lexically_normal().string();
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal.empty() ? "." : normal;
}

RE2::Options PatternOptions() {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return opts;
}

// ---- certificates --------------------------------------------------------

namespace {
struct BioFree { void operator()(BIO *b) const { BIO_free(b); } };
struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
struct OpensslFree { void operator()(void *p) const { OPENSSL_free(p); } };

// The last common-name attribute of a name wins, as in most certificate
// readers; a name without one gives the empty text.
std::string commonName(X509_NAME *name) {
    std::string cn;
    for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
        ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char *utf8 = nullptr;
        int len = ASN1_STRING_to_UTF8(&utf8, value);
        if (len >= 0) cn.assign(reinterpret_cast<char *>(utf8), static_cast<size_t>(len));
        OPENSSL_free(utf8);
    }
    return cn;
}
}  // namespace

Result<std::string> GetCertCommonName(const std::string &path) {
    Result<std::string> data = ReadFile(path);
    if (!data.Ok()) return data.Err();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(data.Value().data(), static_cast<int>(data.Value().size())));
    if (!bio) return Error("out of memory");
    for (;;) {
        char *name = nullptr, *header = nullptr;
        unsigned char *der = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
            ERR_clear_error();
            return Error("error: No PEM data found");
        }
        std::unique_ptr<char, OpensslFree> name_owner(name), header_owner(header);
        std::unique_ptr<unsigned char, OpensslFree> der_owner(der);
        if (std::strcmp(name, "CERTIFICATE") != 0) continue;
        const unsigned char *p = der;
        std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
        if (!cert) {
            ERR_clear_error();
            return Error("malformed certificate");
        }
        return commonName(X509_get_issuer_name(cert.get()));
    }
}

// ---- identifiers and times -----------------------------------------------

std::string NewUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

std::string FormatTime(Time t) {
    if (t == kZeroTime) return "0001-01-01 00:00:00 +0000 UTC";
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    long nanos = static_cast<long>((t - secs).count());
    time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
    struct tm tm{};
    localtime_r(&tt, &tm);
    char date[64], zone[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::strftime(zone, sizeof zone, "%z %Z", &tm);
    std::string text = date;
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09ld", nanos);
        std::string f = frac;
        while (f.back() == '0') f.pop_back();
        text += f;
    }
    return text + " " + zone;
}

// ---- probe programs --------------------------------------------------------

namespace {
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

int waitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

Result<ProgramOutput> RunProgram(const std::string &path, const std::vector<std::string> &args,
                                 bool capture) {
    int pipefd[2] = {-1, -1};
    if (capture && ::pipe2(pipefd, O_CLOEXEC) != 0) return Error::FromErrno("pipe", path, errno);
    SpawnActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture)
        posix_spawn_file_actions_adddup2(&fa.actions, pipefd[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &fa.actions, nullptr, argv.data(), environ);
    if (capture) ::close(pipefd[1]);
    if (rc != 0) {
        if (capture) ::close(pipefd[0]);
        return Error::FromErrno("exec", path, rc);
    }
    ProgramOutput result;
    if (capture) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(pipefd[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            result.out.append(buf, static_cast<size_t>(n));
        }
        ::close(pipefd[0]);
    }
    result.status = waitStatus(pid);
    return result;
}

}  // namespace ssl_cache
