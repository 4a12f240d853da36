// The DirectAdmin adapter. See direct_admin.h.
#include "direct_admin.h"

#include <re2/re2.h>
#include <string_view>

#include "logger.h"

namespace ssl_cache {

namespace {
// Detects DirectAdmin and lists its certificate records: the panel's own record comes from the
// main configuration file, and each user's Apache configuration gives one more. NewDirectAdmin
// runs the custombuild script with "version"; the adapter counts as installed only when that run
// succeeds and exits with status 0. GetPanelCertPath reads the settings line by line, while
// GetUserCertsPath searches each user file as a whole. LastModified hands every user configuration
// path, plus the panel's own files when they can be found, to maxModified.
const char *kProbe = "/usr/local/directadmin/custombuild/build";
const char *kUserConfPattern = "/usr/local/directadmin/data/users/*/httpd.conf";
const char *kMainConf = "/usr/local/directadmin/conf/directadmin.conf";
// Lines this long or longer end the reading of the main configuration file.
constexpr size_t kMaxLine = 65536;

const RE2 certFilePattern(R"(SSLCertificateFile\s+?(?P<path>\S+))", PatternOptions());
const RE2 keyFilePattern(R"(SSLCertificateKeyFile\s+?(?P<path>\S+))", PatternOptions());
const RE2 serverNamePattern(R"(Server(?:Name|Alias)\s+(?:www\.)?(\S+))", PatternOptions());

// The settings of the main configuration file that name the panel's files.
struct PanelSettings {
    bool ssl = false;
    std::string cacert, cakey, carootcert;
};

Result<PanelSettings> readPanelSettings(const std::string &path) {
    // These patterns are compiled on every call. An else-if chain tests each line, so a line can
    // set at most one setting, with the SSL flag tested first.
    RE2 ssl(R"(SSL\s*=\s*(?P<ssl>1|0))", PatternOptions());
    RE2 cacert(R"(cacert\s*=\s*(?P<path>\S+))", PatternOptions());
    RE2 cakey(R"(cakey\s*=\s*(?P<path>\S+))", PatternOptions());
    RE2 carootcert(R"(carootcert\s*=\s*(?P<path>\S+))", PatternOptions());
    if (!ssl.ok() || !cacert.ok() || !cakey.ok() || !carootcert.ok()) return Error("invalid pattern");

    Result<std::string> text = ReadFile(path);
    if (!text.Ok()) return text.Err();
    PanelSettings s;
    std::string_view rest = text.Value();
    while (!rest.empty()) {
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        // A line of kMaxLine bytes or more stops the reading, and any settings after it keep their
        // defaults. A last line with no line feed is still read.
        if (line.size() >= kMaxLine) break;
        // Dropping a trailing carriage return lets files with CRLF line ends match the same way.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '#') continue;
        std::string value;
        // Once any line gives SSL=1, the flag stays true even if a later line gives 0. For the
        // path settings, the last matching line wins.
        if (RE2::PartialMatch(line, ssl, &value)) s.ssl = s.ssl || value == "1";
        else if (RE2::PartialMatch(line, cacert, &value)) s.cacert = value;
        else if (RE2::PartialMatch(line, cakey, &value)) s.cakey = value;
        else if (RE2::PartialMatch(line, carootcert, &value)) s.carootcert = value;
    }
    return s;
}
}  // namespace

bool DirectivePatternsCompiled() {
    return certFilePattern.ok() && keyFilePattern.ok() && serverNamePattern.ok();
}

DirectAdmin NewDirectAdmin(const std::string &root) {
    DirectAdmin panel(root);
    // The probe counts as installed only if it runs and exits with status 0; any other result
    // leaves installed_ false.
    Result<ProgramOutput> run = RunProgram(root + kProbe, {"version"}, false);
    panel.installed_ = run.Ok() && run.Value().status == 0;
    return panel;
}

Result<Time> DirectAdmin::LastModified() const {
    std::string pattern = root_ + kUserConfPattern;
    Result<std::vector<std::string>> files = GlobSorted(pattern);
    if (!files.Ok()) return files.Err();
    std::vector<std::string> paths = files.Value();
    Result<CertPath> panel = GetPanelCertPath();
    // Failing to find the panel's record is not an error here, so the user configurations alone
    // are then checked.
    if (panel.Ok()) paths.insert(paths.end(), panel.Value().Paths.begin(), panel.Value().Paths.end());
    return maxModified(paths);
}

Result<CertPath> DirectAdmin::GetPanelCertPath() const {
    Result<PanelSettings> settings = readPanelSettings(root_ + kMainConf);
    if (!settings.Ok()) return settings.Err();
    const PanelSettings &s = settings.Value();
    // carootcert is not required and may be empty, but it is still placed third in Paths.
    if (!s.ssl || s.cakey.empty() || s.cacert.empty()) return Error("not enough data");

    Result<std::string> cn = GetCertCommonName(s.cacert);
    if (!cn.Ok()) Log().Error("failed get common name: ", cn.Err(), {{"path", s.cacert}});
    // Without a usable common name, the identifier gets a fresh UUID, so it differs on every call.
    std::string domain = cn.Ok() && !cn.Value().empty() ? cn.Value() : "directadmin-" + NewUUID();
    return CertPath{domain, {s.cakey, s.cacert, s.carootcert}};
}

Result<std::vector<CertPath>> DirectAdmin::GetUserCertsPath() const {
    std::string pattern = root_ + kUserConfPattern;
    Result<std::vector<std::string>> files = GlobSorted(pattern);
    // A failed glob fails the whole listing, while a single unreadable file is only logged and
    // skipped.
    if (!files.Ok()) return Error("failed to list " + pattern + " files: " + files.Err().Text());

    std::vector<CertPath> records;
    for (const auto &file : files.Value()) {
        Result<std::string> text = ReadFile(file);
        if (!text.Ok()) {
            Log().Error("skipped file: ", text.Err(), {{"path", file}});
            continue;
        }
        std::string key, cert, name;
        // Files with no key or no certificate directive give no record. The server name is
        // optional, so Domain may be empty.
        if (!RE2::PartialMatch(text.Value(), keyFilePattern, &key)) continue;
        if (!RE2::PartialMatch(text.Value(), certFilePattern, &cert)) continue;
        RE2::PartialMatch(text.Value(), serverNamePattern, &name);
        records.push_back(CertPath{name, {key, cert}});
    }
    return records;
}

}  // namespace ssl_cache
