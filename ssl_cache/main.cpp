// The service entry: options, service user, PID file, logging, panel
// detection, the forced build at start and the periodic update loop.
//
// Two tasks: the main flow, which after the forced build only waits for
// SIGINT or SIGTERM, and the update loop, which alone builds the cache from
// then on, so builds never overlap. The stop signals stay pending (blocked)
// until the main flow takes them, so they never interrupt a build.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "config.h"
#include "cpanel.h"
#include "direct_admin.h"
#include "logger.h"
#include "plesk.h"
#include "ssl_cache.h"

#ifndef SSL_CACHE_VERSION
#define SSL_CACHE_VERSION "1.10-1"
#endif
#ifndef SSL_CACHE_DSN
#define SSL_CACHE_DSN ""
#endif

namespace ssl_cache {
namespace {

void WritePID(const std::string &path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Error err;
    if (fd < 0) {
        err = Error::FromErrno("open", path, errno);
    } else {
        std::string text = std::to_string(::getpid()) + "\n";
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            err = Error::FromErrno("write", path, errno);
        if (::close(fd) != 0 && !err) err = Error::FromErrno("close", path, errno);
    }
    if (err) Log().Error("failed to write PID file: ", err, {{"path", path}});
}

void DeleteFile(const std::string &path) {
    if (::unlink(path.c_str()) != 0)
        Log().Error("failed to delete file: ", Error::FromErrno("remove", path, errno), {{"path", path}});
}

// Runs a step when the main flow is left, in reverse order of arming.
class ExitStep {
public:
    explicit ExitStep(std::function<void()> step) : step_(std::move(step)) {}
    ~ExitStep() { step_(); }
    ExitStep(const ExitStep &) = delete;
    ExitStep &operator=(const ExitStep &) = delete;

private:
    std::function<void()> step_;
};

std::unique_ptr<Panel> getPanel() {
    // Every detection runs; the first installed panel wins.
    std::vector<std::unique_ptr<Panel>> panels;
    panels.push_back(std::make_unique<CPanel>(NewCPanel()));
    panels.push_back(std::make_unique<Plesk>(NewPlesk()));
    panels.push_back(std::make_unique<DirectAdmin>(NewDirectAdmin()));
    for (auto &panel : panels)
        if (panel->IsInstalled()) return std::move(panel);
    return nullptr;
}

// The periodic checks, on a thread of their own. The thread shares
// ownership of everything it uses, so a loop abandoned in the middle of a
// build never touches freed memory while the process ends.
class UpdateLoop {
public:
    static std::shared_ptr<UpdateLoop> Start(std::shared_ptr<const Panel> panel,
                                             std::shared_ptr<CacheUpdater> updater, Logger &logger) {
        auto loop = std::shared_ptr<UpdateLoop>(new UpdateLoop(std::move(panel), std::move(updater)));
        loop->thread_ = std::thread([loop, &logger] {
            CapturePanic(logger, [&loop] {
                loop->run();
                return 0;
            });
        });
        return loop;
    }

    // Ends the loop if it is sleeping; a build in progress is abandoned
    // (the cache stays whole). True when the loop thread has ended.
    bool Stop() {
        std::unique_lock lock(mutex_);
        stop_ = true;
        wake_.notify_all();
        if (building_) {
            lock.unlock();
            thread_.detach();
            return false;
        }
        lock.unlock();
        thread_.join();
        return true;
    }

private:
    UpdateLoop(std::shared_ptr<const Panel> panel, std::shared_ptr<CacheUpdater> updater)
        : panel_(std::move(panel)), updater_(std::move(updater)) {}

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (wake_.wait_for(lock, panel_->GetInterval(), [this] { return stop_; })) return;
            building_ = true;
            lock.unlock();
            if (Error err = updater_->updateSSLCache(*panel_, false)) Log().Error("update ssl_cache failed: ", err);
            lock.lock();
            building_ = false;
        }
    }

    std::shared_ptr<const Panel> panel_;
    std::shared_ptr<CacheUpdater> updater_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool building_ = false;
};

// True when the update loop was left behind in the middle of a build.
bool serve(std::shared_ptr<const Panel> panel, std::shared_ptr<CacheUpdater> updater, Logger &logger) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    std::shared_ptr<UpdateLoop> loop = UpdateLoop::Start(std::move(panel), std::move(updater), logger);
    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    Log().Info("Got an interrupt");
    return !loop->Stop();
}

int run(const Config &parsed, Logger &logger, bool &abandoned) {
    std::optional<Config> config = getConfig(parsed);
    if (!config) return 1;

    WritePID(config->PidFile);
    ExitStep removePid([&] { DeleteFile(config->PidFile); });
    Log().Info("starting");
    ExitStep sayExiting([] { Log().Info("exiting"); });

    std::shared_ptr<const Panel> panel = getPanel();
    if (!panel) Log().Fatal("failed to detect panel");
    Log().Info("panel detected", {{"panel", panel->Name()}});

    auto updater = std::make_shared<CacheUpdater>(*config);
    if (Error err = updater->updateSSLCache(*panel, true)) Log().Error("forced update failed: ", err);
    if (config->Once) return 0;
    abandoned = serve(panel, updater, logger);
    return 0;
}

}  // namespace
}  // namespace ssl_cache

int main(int argc, char **argv) {
    using namespace ssl_cache;
    SetFileSystem(std::make_shared<RealFileSystem>());
    std::shared_ptr<Logger> logger = SetupLogger(SSL_CACHE_VERSION, argc > 0 ? argv[0] : "", SSL_CACHE_DSN);
    if (!DirectivePatternsCompiled()) logger->Fatal("invalid pattern");

    CommandLine cli = parseCommandLine(argc, argv, std::cout, std::cerr);
    if (cli.exit_status) return *cli.exit_status;

    bool abandoned = false;
    int status = CapturePanic(*logger, [&] { return run(cli.config, *logger, abandoned); });
    if (abandoned) {
        // The loop thread is still building; end without waiting for it.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
