// The Plesk adapter.
//
// Detection runs "/usr/sbin/plesk version". Domains come from the nginx
// virtual-host files Plesk generates (one record per file that names a
// single server name and a certificate); the panel's own certificate is one
// fixed file. The virtual-host directory's time changes whenever a file is
// added, removed or renamed, which is what triggers a rebuild.
#pragma once

#include <string>

#include "panel.h"

namespace ssl_cache {

class Plesk : public Panel {
public:
    std::chrono::seconds GetInterval() const override { return std::chrono::seconds(30); }
    Result<CertPath> GetPanelCertPath() const override;
    Result<std::vector<CertPath>> GetUserCertsPath() const override;
    bool IsInstalled() const override { return installed_; }
    Result<Time> LastModified() const override;
    std::string Name() const override { return "Plesk"; }

private:
    friend Plesk NewPlesk(const std::string &root);
    explicit Plesk(std::string root) : root_(std::move(root)) {}

    std::string root_;
    bool installed_ = false;
};

Plesk NewPlesk(const std::string &root = "");

}  // namespace ssl_cache
