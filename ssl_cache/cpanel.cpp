// The cPanel adapter. See cpanel.h.
#include "cpanel.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "logger.h"

namespace ssl_cache {

namespace {
// Every path below is appended to root_, so a different root can be used in place of the real
// system tree.
const char *kProbe = "/usr/local/cpanel/cpanel";
const char *kPanelCertDir = "/var/cpanel/ssl/cpanel";
const char *kUserDataPattern = "/var/cpanel/userdata/*/*_SSL.cache";
const char *kOldIndex = "/var/cpanel/ssl/installed/ssl.db.cache";
const char *kNewIndex = "/var/cpanel/ssl/apache_tls/.index.sqlite";
const char *kCombinedDir = "/var/cpanel/ssl/apache_tls";

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A decimal floating-point number filling the whole text.
std::optional<double> parseFloat(const std::string &text) {
    // The whole text must parse: "110.0" gives 110.0, while "110.0x" stops before x, so ptr != end
    // and the result is nothing.
    double value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// A JSON null leaves out unchanged and counts as success. Any type other than string gives an
// error that names the field.
Error textField(const nlohmann::ordered_json &value, const char *name, std::string &out) {
    if (value.is_null()) return {};
    if (!value.is_string())
        return Error(std::string("field ") + name + " must be a string, not " + value.type_name());
    out = value.get<std::string>();
    return {};
}
}  // namespace

// ---- description files -------------------------------------------------------

Error Int::UnmarshalJSON(const std::string &raw) {
    // raw is JSON text, so a quoted value loses its quotes first. For "\"+12\"", text becomes
    // "+12", digits becomes "12" and value becomes 12. One leading '+' is allowed because
    // from_chars rejects it.
    std::string text = raw;
    if (!text.empty() && text.front() == '"') text = text.substr(1, text.size() >= 2 ? text.size() - 2 : 0);
    std::string digits = !text.empty() && text.front() == '+' ? text.substr(1) : text;
    int64_t parsed = 0;
    const char *end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, parsed);
    // Rejects "+-5", which would otherwise parse as -5 once the '+' is stripped.
    bool signed_twice = !digits.empty() && text.front() == '+' && digits.front() == '-';
    if (digits.empty() || ptr != end || signed_twice || ec == std::errc::invalid_argument)
        return Error("not an integer: \"" + text + "\"");
    if (ec == std::errc::result_out_of_range)
        return Error("integer out of range: \"" + text + "\"");
    // value changes only on success; every error leaves it as it was.
    value = parsed;
    return {};
}

Result<DomainDescription> ParseDomainDescription(const std::string &text) {
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception &e) {
        return Error(e.what());
    }
    DomainDescription d;
    // A JSON null document gives an empty description, which later has SSL 0 and is skipped.
    if (doc.is_null()) return d;
    if (!doc.is_object())
        return Error(std::string("a description must be an object, not ") + doc.type_name());
    // Later keys win over earlier ones that differ only in case.
    for (const auto &[key, value] : doc.items()) {
        // Key matching ignores case and unknown keys are ignored. The first field error stops the
        // parse.
        std::string k = lower(key);
        Error err;
        if (k == "servername") err = textField(value, "Servername", d.Servername);
        else if (k == "sslcertificatekeyfile") err = textField(value, "KeyFile", d.KeyFile);
        else if (k == "sslcertificatefile") err = textField(value, "CertificateFile", d.CertificateFile);
        else if (k == "sslcacertificatefile") err = textField(value, "CaCertificateFile", d.CaCertificateFile);
        else if (k == "ssl") err = d.SSL.UnmarshalJSON(value.dump());
        if (err) return err;
    }
    return d;
}

// ---- detection -----------------------------------------------------------------

CPanel NewCPanel(const std::string &root) {
    CPanel panel(root);
    Result<ProgramOutput> run = RunProgram(root + kProbe, {"-V"}, true);
    // The panel stays not installed when the probe cannot run or exits nonzero.
    if (!run.Ok() || run.Value().status != 0) return panel;
    static const RE2 versionPattern("(?m)(?P<version>[0-9.]+)", PatternOptions());
    std::string version;
    // Takes the first run of digits and dots anywhere in the output. With no match, version stays
    // empty, parseFloat fails and the empty version is logged.
    RE2::PartialMatch(run.Value().out, versionPattern, &version);
    std::optional<double> number = parseFloat(version);
    if (!number) {
        Log().Error("wrong cpanel version (" + version + ")");
        return panel;
    }
    panel.version_ = *number;
    panel.installed_ = true;
    return panel;
}

std::string CPanel::sslCachePath() const { return root_ + (isOld() ? kOldIndex : kNewIndex); }

// ---- operations -----------------------------------------------------------------

Result<Time> CPanel::LastModified() const {
    // The panel certificate adds to the times only when one is found; failing to find it is not an
    // error here.
    std::vector<std::string> paths{sslCachePath()};
    Result<CertPath> panel = GetPanelCertPath();
    if (panel.Ok()) paths.insert(paths.end(), panel.Value().Paths.begin(), panel.Value().Paths.end());
    return maxModified(paths);
}

Result<CertPath> CPanel::GetPanelCertPath() const {
    std::string dir = root_ + kPanelCertDir;
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form stops the loop on the first failure instead of throwing, and ec is
    // checked afterwards.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) return Error("open " + dir + ": " + ec.message());
    // Sorting fixes the order, and since only a strictly newer time replaces kept, equal times
    // keep the alphabetically first name.
    std::sort(names.begin(), names.end());

    std::string kept;
    Time kept_time = kZeroTime;
    for (const auto &name : names) {
        // Matches any name ending in "pem", with or without a dot.
        if (!name.ends_with("pem")) continue;
        std::string path = dir + "/" + name;
        Result<Time> t = getMTime(path);
        // Files whose time cannot be read are skipped, not reported.
        if (!t.Ok()) continue;
        if (kept.empty() || t.Value() > kept_time) {
            kept = path;
            kept_time = t.Value();
        }
    }
    if (kept.empty()) return Error("no any certs");

    Result<std::string> cn = GetCertCommonName(kept);
    if (!cn.Ok()) Log().Error("failed get common name: ", cn.Err(), {{"path", kept}});
    // Without a usable common name the domain gets a fresh random suffix, so repeated calls can
    // name the same certificate differently.
    std::string domain = cn.Ok() && !cn.Value().empty() ? cn.Value() : "cpanel-" + NewUUID();
    return CertPath{domain, {kept}};
}

Result<std::vector<CertPath>> CPanel::GetUserCertsPath() const {
    std::string pattern = root_ + kUserDataPattern;
    Result<std::vector<std::string>> files = GlobSorted(pattern);
    // A failed glob fails the whole call. Files that cannot be read or parsed later are only
    // logged and skipped.
    if (!files.Ok()) return Error("user certs not found, " + files.Err().Text());

    std::vector<CertPath> records;
    for (const auto &file : files.Value()) {
        Result<std::string> text = ReadFile(file);
        if (!text.Ok()) {
            Log().Error("failed read file: ", text.Err(), {{"path", file}});
            continue;
        }
        Result<DomainDescription> d = ParseDomainDescription(text.Value());
        if (!d.Ok()) {
            Log().Error("failed unmarshal file: ", d.Err(), {{"path", file}});
            continue;
        }
        const DomainDescription &desc = d.Value();
        // Only descriptions with SSL exactly 1 and a server name produce a record.
        if (desc.SSL.value != 1 || desc.Servername.empty()) continue;
        CertPath record{desc.Servername, {}};
        if (isOld()) {
            // The old layout needs the separate key and certificate files, with the CA file
            // optional. The new layout uses one path built from the combined directory, the server
            // name and "combined".
            if (desc.KeyFile.empty() || desc.CertificateFile.empty()) continue;
            record.Paths = {desc.KeyFile, desc.CertificateFile};
            if (!desc.CaCertificateFile.empty()) record.Paths.push_back(desc.CaCertificateFile);
        } else {
            record.Paths = {root_ + JoinPath({kCombinedDir, desc.Servername, "combined"})};
        }
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace ssl_cache
