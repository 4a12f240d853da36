// The DirectAdmin adapter.
//
// Detection runs "/usr/local/directadmin/custombuild/build version". The
// panel's own key, certificate and root certificate are named in its main
// configuration file; each user's Apache configuration gives one record
// (the first server name, the first key file and the first certificate file
// found anywhere in it).
#pragma once

#include <string>

#include "panel.h"

namespace ssl_cache {

class DirectAdmin : public Panel {
public:
    std::chrono::seconds GetInterval() const override { return std::chrono::seconds(60); }
    Result<CertPath> GetPanelCertPath() const override;
    Result<std::vector<CertPath>> GetUserCertsPath() const override;
    bool IsInstalled() const override { return installed_; }
    Result<Time> LastModified() const override;
    std::string Name() const override { return "DirectAdmin"; }

private:
    friend DirectAdmin NewDirectAdmin(const std::string &root);
    explicit DirectAdmin(std::string root) : root_(std::move(root)) {}

    std::string root_;
    bool installed_ = false;
};

DirectAdmin NewDirectAdmin(const std::string &root = "");

// The Apache directive patterns are compiled once, before the program
// starts; the service refuses to start when they did not compile.
bool DirectivePatternsCompiled();

}  // namespace ssl_cache
