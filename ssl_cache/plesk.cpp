// The Plesk adapter. See plesk.h.
#include "plesk.h"

#include <cerrno>
#include <re2/re2.h>
#include <sys/stat.h>

#include "logger.h"

namespace ssl_cache {

namespace {
const char *kProbe = "/usr/sbin/plesk";
const char *kVhostDir = "/etc/nginx/plesk.conf.d/vhosts";
const char *kVhostPattern = "/etc/nginx/plesk.conf.d/vhosts/*.conf";
const char *kServerConf = "/etc/nginx/plesk.conf.d/server.conf";
const char *kPanelCert = "/usr/local/psa/admin/conf/httpsd.pem";
}  // namespace

Plesk NewPlesk(const std::string &root) {
    Plesk panel(root);
    Result<ProgramOutput> run = RunProgram(root + kProbe, {"version"}, false);
    panel.installed_ = run.Ok() && run.Value().status == 0;
    return panel;
}

Result<Time> Plesk::LastModified() const {
    std::vector<std::string> paths{root_ + kVhostDir};
    Result<CertPath> panel = GetPanelCertPath();
    if (panel.Ok()) paths.insert(paths.end(), panel.Value().Paths.begin(), panel.Value().Paths.end());
    return maxModified(paths);
}

Result<CertPath> Plesk::GetPanelCertPath() const {
    std::string path = root_ + kPanelCert;
    struct stat st{};
    // Only a missing file fails; any other status failure shows up when it is read.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Error::FromErrno("stat", path, ENOENT);
    Result<std::string> cn = GetCertCommonName(path);
    if (!cn.Ok()) Log().Error("failed get common name: ", cn.Err(), {{"path", path}});
    std::string domain = cn.Ok() && !cn.Value().empty() ? cn.Value() : "plesk-" + NewUUID();
    return CertPath{domain, {path}};
}

Result<std::vector<CertPath>> Plesk::GetUserCertsPath() const {
    RE2 serverName(R"(server_name\s+(?:(?:www|ipv4|ipv6)\.)?([^\s;]+);)", PatternOptions());
    RE2 certificate(R"(ssl_certificate\s+(.+?);)", PatternOptions());
    if (!serverName.ok() || !certificate.ok()) return Error("invalid pattern");

    std::string pattern = root_ + kVhostPattern;
    Result<std::vector<std::string>> files = GlobSorted(pattern);
    if (!files.Ok()) return Error("failed to list " + pattern + " files: " + files.Err().Text());
    std::vector<std::string> paths = files.Value();
    paths.push_back(root_ + kServerConf);

    std::vector<CertPath> records;
    for (const auto &path : paths) {
        Result<std::string> text = ReadFile(path);
        if (!text.Ok()) {
            Log().Error("skipped file: ", text.Err(), {{"path", path}});
            continue;
        }
        std::string cert, name;
        if (!RE2::PartialMatch(text.Value(), certificate, &cert)) continue;
        if (!RE2::PartialMatch(text.Value(), serverName, &name)) continue;
        records.push_back(CertPath{name, {cert}});
    }
    return records;
}

}  // namespace ssl_cache
