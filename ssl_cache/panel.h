// The panel adapter interface.
//
// One adapter per hosting panel. An adapter probes the host once, when it is
// constructed, and keeps only what the probe found; every other operation
// reads the panel's files afresh. Paths are fixed constants of each adapter;
// `root` is a directory prepended to them that only tests set (empty on a
// real host).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "result.h"
#include "utils.h"

namespace ssl_cache {

// One record of the cache file: its identifier and the files whose contents
// make it up, in the order they are written.
struct CertPath {
    std::string Domain;
    std::vector<std::string> Paths;

    bool operator==(const CertPath &) const = default;
};

class Panel {
public:
    virtual ~Panel() = default;

    virtual std::chrono::seconds GetInterval() const = 0;
    virtual Result<CertPath> GetPanelCertPath() const = 0;
    virtual Result<std::vector<CertPath>> GetUserCertsPath() const = 0;
    virtual bool IsInstalled() const = 0;
    virtual Result<Time> LastModified() const = 0;
    virtual std::string Name() const = 0;
};

}  // namespace ssl_cache
