// The cPanel adapter.
//
// Detection runs "/usr/local/cpanel/cpanel -V" and keeps the major.minor
// version it prints; up to 66.0 the panel keeps each domain's key and
// certificate files separately (named in the domain's description file),
// later versions keep one combined file per domain. Changes are noticed
// through the panel's own certificate index file and its certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "panel.h"

namespace ssl_cache {

// A signed integer given in JSON as a number or as a string of digits.
struct Int {
    int64_t value = 0;
    // `raw` is the JSON value's text.
    Error UnmarshalJSON(const std::string &raw);
};

// The fields of a domain description file that the adapter reads.
struct DomainDescription {
    std::string Servername, KeyFile, CertificateFile, CaCertificateFile;
    Int SSL;
};

// Decodes one description file; keys are compared without regard to case.
Result<DomainDescription> ParseDomainDescription(const std::string &text);

class CPanel : public Panel {
public:
    std::chrono::seconds GetInterval() const override { return std::chrono::seconds(30); }
    Result<CertPath> GetPanelCertPath() const override;
    Result<std::vector<CertPath>> GetUserCertsPath() const override;
    bool IsInstalled() const override { return installed_; }
    Result<Time> LastModified() const override;
    std::string Name() const override { return "cPanel"; }

    double version() const { return version_; }
    bool isOld() const { return version_ <= 66; }
    std::string sslCachePath() const;

private:
    friend CPanel NewCPanel(const std::string &root);
    explicit CPanel(std::string root) : root_(std::move(root)) {}

    std::string root_;
    double version_ = 0;
    bool installed_ = false;
};

// Probes the host; never fails (an undetected panel is not installed).
CPanel NewCPanel(const std::string &root = "");

}  // namespace ssl_cache
