// The certificate cache file.
//
// One line per record: identifier, ";;", the escaped contents of the
// record's files joined by backslash-n, and a line feed; domain records in
// the adapter's order, the panel record last. A new file is written under
// the cache path with a random UUID appended (same directory) and renamed
// over the old one, so a reader always sees a whole file. Outside test mode
// the file is created readable by its owner only, then given to the service
// user with the panel time as its modification time. A build that fails
// after creating its temporary file removes it.
#pragma once

#include <string>
#include <string_view>

#include "config.h"
#include "panel.h"
#include "result.h"

namespace ssl_cache {

inline constexpr const char *kCachePath = "/var/cache/corvane-ramparo/ssl.cache";

// The content escaped as a double-quoted literal, with every double quote
// then removed (so a quote in the content leaves a lone backslash).
std::string CustomQuote(std::string_view text);

// The escaped content of one file; "empty path" for an empty path.
Result<std::string> loadCertForCache(const std::string &path);

// Builds and installs the cache file at `path`; the number of records.
Result<size_t> makeSSLCache(const Panel &panel, Time mtime, const std::string &path, const Config &config);

// Decides when to rebuild: at a forced build, or when the panel's files are
// newer than those of the last successful build. Used by one task at a time.
class CacheUpdater {
public:
    explicit CacheUpdater(Config config, std::string path = kCachePath)
        : config_(std::move(config)), path_(std::move(path)) {}

    Error updateSSLCache(const Panel &panel, bool force);
    Time lastUpdateTime() const { return lastUpdateTime_; }

private:
    Config config_;
    std::string path_;
    Time lastUpdateTime_ = kZeroTime;
};

}  // namespace ssl_cache
