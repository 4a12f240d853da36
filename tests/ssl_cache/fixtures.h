// Test fixtures of the certificate cache updater: a private temporary
// directory, files with chosen contents and times, certificates made at test
// time, stand-in probe programs and a capture of the log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "logger.h"
#include "utils.h"

namespace ssl_cache_test {

namespace fs = std::filesystem;

// A directory of its own for one test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ssl-cache-test.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline void writeFile(const std::string &path, const std::string &data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An executable shell script (a stand-in for a panel's probe program).
inline void writeScript(const std::string &path, const std::string &body) {
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Sets a file's modification time to `secs` seconds since the epoch.
inline void setMTime(const std::string &path, time_t secs, long nanos = 0) {
    struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

inline ssl_cache::Time timeOf(time_t secs, long nanos = 0) {
    return ssl_cache::Time(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

// A key and a self-signed certificate in PEM form. The issuer carries the
// common name `issuer_cn` (no common name at all when empty); the subject's
// common name is always different, so a test can tell the two apart.
struct TestCert {
    std::string key_pem, cert_pem;
};

inline TestCert makeCert(const std::string &issuer_cn) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    auto add = [](X509_NAME *name, const char *field, const std::string &value) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1, 0);
    };
    X509_NAME *subject = X509_get_subject_name(cert.get());
    add(subject, "O", "Subject Org");
    add(subject, "CN", "subject.example");
    X509_NAME *issuer = X509_NAME_new();
    add(issuer, "O", "Test Issuer Org");
    if (!issuer_cn.empty()) add(issuer, "CN", issuer_cn);
    X509_set_issuer_name(cert.get(), issuer);
    X509_NAME_free(issuer);
    X509_sign(cert.get(), key.get(), EVP_sha256());

    auto toPem = [](auto write) {
        BIO *bio = BIO_new(BIO_s_mem());
        write(bio);
        char *data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<size_t>(len));
        BIO_free(bio);
        return text;
    };
    TestCert out;
    out.key_pem = toPem([&](BIO *b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    out.cert_pem = toPem([&](BIO *b) { PEM_write_bio_X509(b, cert.get()); });
    return out;
}

// What a PEM file becomes in the cache: every line feed written as
// backslash-n (PEM text holds nothing else that needs escaping).
inline std::string escapedPem(const std::string &pem) {
    std::string out;
    for (char c : pem) {
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Replaces the process-wide logger with one that keeps the lines.
class LogCapture {
public:
    LogCapture() {
        logger_ = std::make_shared<ssl_cache::Logger>([this](const std::string &line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
        ssl_cache::SetLogger(logger_);
    }
    ~LogCapture() { ssl_cache::SetLogger(std::make_shared<ssl_cache::Logger>()); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string all() const {
        std::string text;
        for (const auto &l : lines()) text += l;
        return text;
    }
    bool contains(const std::string &needle) const { return all().find(needle) != std::string::npos; }
    ssl_cache::Logger &logger() { return *logger_; }

private:
    std::shared_ptr<ssl_cache::Logger> logger_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace ssl_cache_test
