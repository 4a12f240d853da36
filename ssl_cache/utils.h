// Helpers shared by the adapters and the cache builder: file times, whole-file
// reads, sorted pattern matches, the issuer name of a certificate, random
// UUIDs and running a panel's probe program.
//
// File times are nanosecond points of the system clock. `kZeroTime` stands
// for "no time": it is earlier than every time a file can carry.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <re2/re2.h>

#include "result.h"

namespace ssl_cache {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
inline constexpr Time kZeroTime = Time::min();

// The file status calls behind `getMTime`; the process sets the real
// filesystem at start, tests may put a stand-in in its place.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    // Status of `path`, following symbolic links.
    virtual Error Stat(const std::string &path, struct stat *st) const = 0;
};

class RealFileSystem : public FileSystem {
public:
    Error Stat(const std::string &path, struct stat *st) const override;
};

void SetFileSystem(std::shared_ptr<const FileSystem> fs);

Result<Time> getMTime(const std::string &path);
// The latest modification time among `paths`; unreadable ones are skipped.
Time maxModified(const std::vector<std::string> &paths);

// The issuer's common name of the first certificate in a PEM file.
Result<std::string> GetCertCommonName(const std::string &path);

Result<std::string> ReadFile(const std::string &path);

// Paths matching an absolute shell pattern, sorted element by element (by
// the first directory, then the next, then the name); a wildcard also
// matches names that begin with a dot. No match is an empty list.
Result<std::vector<std::string>> GlobSorted(const std::string &pattern);

// A random (version 4) UUID in its 36-character lowercase form.
std::string NewUUID();

// "2006-01-02 15:04:05.999999999 -0700 MST" in local time.
std::string FormatTime(Time t);

struct ProgramOutput {
    int status = -1;          // exit status, -1 when it did not exit normally
    std::string out;          // standard output (when captured)
};

// Runs `path` with `args`, standard input from /dev/null. With `capture` its
// standard output is returned; standard error is always discarded. Fails when
// the program cannot be started.
Result<ProgramOutput> RunProgram(const std::string &path, const std::vector<std::string> &args,
                                 bool capture);

// Options for the panel-file patterns: byte-wise matching (Latin-1), so a
// byte that is not valid UTF-8 counts as one character that is not a blank,
// as it would if decoded to the replacement character; every literal in the
// patterns is ASCII, so valid UTF-8 text matches as it would code point by
// code point. Leftmost-first, case-sensitive, the dot stops at a line feed.
RE2::Options PatternOptions();

// Joins and normalises slash-separated path elements ("/a/./b/../c" -> "/a/c").
std::string JoinPath(const std::vector<std::string> &elems);

}  // namespace ssl_cache
