// Building the certificate cache for 10,000 domains (a key and a
// certificate file each, plus the panel's certificate) against `cat` of the
// same 20,001 files into a file in the same directory, in the same run.
// Prints the ratio of the medians; the target is at most 2.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "logger.h"
#include "ssl_cache.h"

// Passed to posix_spawn so cat inherits the benchmark's environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;
// Each domain has a key and a certificate file, so 2 × 10,000 + 1 panel file = 20,001 files, and
// the cache must report kDomains + 1 entries.
constexpr int kDomains = 10000;

// A PEM-like key and certificate of realistic size (base64 lines of 64).
std::string pemBlock(const char *type, size_t body_bytes, char seed) {
    std::string text = std::string("-----BEGIN ") + type + "-----\n";
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Base64 length of the body: 1218 bytes give 1624 characters, with a newline after each 64th,
    // so 25 full lines.
    size_t n = body_bytes * 4 / 3;
    for (size_t i = 0; i < n; i++) {
        // Steps of 7 are coprime with 64, so the index cycles through all 64 alphabet characters.
        text += alphabet[(i * 7 + static_cast<size_t>(seed)) % 64];
        if (i % 64 == 63) text += '\n';
    }
    return text + "\n-----END " + type + "-----\n";
}

class Fixture {
public:
    Fixture() {
        char tmpl[] = "/tmp/ssl-cache-bench.XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl, which then holds the created directory's path.
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        fs::create_directories(dir_ + "/files");
        fs::create_directories(dir_ + "/cache");
        std::string key = pemBlock("PRIVATE KEY", 1218, 'k');          // about a 2048-bit RSA key
        std::string cert = pemBlock("CERTIFICATE", 1300, 'c');         // about a 2048-bit certificate
        // Every domain gets identical key and certificate contents under its own file names.
        for (int i = 0; i < kDomains; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "%05d", i);
            std::string k = std::string("k") + name + ".pem", c = std::string("c") + name + ".pem";
            write(k, key);
            write(c, cert);
            // names_ keeps bare names, which runCat resolves by running cat inside the files
            // directory.
            names_.push_back(k);
            names_.push_back(c);
            // Each user entry pairs a domain name with the absolute paths of its key and
            // certificate.
            panel_.users.push_back({std::string("domain") + name + ".example",
                                    {dir_ + "/files/" + k, dir_ + "/files/" + c}});
        }
        write("panel.pem", cert);
        names_.push_back("panel.pem");
        panel_.own = ssl_cache::CertPath{"Panel CA", {dir_ + "/files/panel.pem"}};
    }
    ~Fixture() {
        std::error_code ec;
        // Uses the error_code overload so the destructor never throws.
        fs::remove_all(dir_, ec);
    }

    struct Panel : ssl_cache::Panel {
        std::vector<ssl_cache::CertPath> users;
        ssl_cache::CertPath own;
        std::chrono::seconds GetInterval() const override { return std::chrono::seconds(30); }
        ssl_cache::Result<ssl_cache::CertPath> GetPanelCertPath() const override { return own; }
        ssl_cache::Result<std::vector<ssl_cache::CertPath>> GetUserCertsPath() const override { return users; }
        bool IsInstalled() const override { return true; }
        ssl_cache::Result<ssl_cache::Time> LastModified() const override { return ssl_cache::kZeroTime; }
        std::string Name() const override { return "bench"; }
    };

    // Returned by const reference, so every iteration builds from the same panel object.
    const Panel &panel() const { return panel_; }
    std::string cachePath() const { return dir_ + "/cache/ssl.cache"; }

    // cat of every file, run in the files' directory, into a file beside the cache.
    void runCat() const {
        // posix_spawn takes non-const char pointers; cat only reads its arguments.
        std::vector<char *> argv{const_cast<char *>("cat")};
        for (const auto &n : names_) argv.push_back(const_cast<char *>(n.c_str()));
        argv.push_back(nullptr);
        std::string out = dir_ + "/cache/cat.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, (dir_ + "/files").c_str());
        // Opens the output as cat's standard output, truncated, so every iteration rewrites the
        // same file.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot run cat");
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A non-zero exit or a signal throws rather than timing a partial copy.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("cat failed");
    }

private:
    void write(const std::string &name, const std::string &data) {
        std::ofstream(dir_ + "/files/" + name, std::ios::binary) << data;
    }

    std::string dir_;
    std::vector<std::string> names_;
    Panel panel_;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_BuildCache(benchmark::State &state) {
    ssl_cache::Config config;
    // Each iteration rebuilds the cache at the same path from the same inputs.
    config.TestMode = true;  // no ownership change: the benchmark need not run as root
    for (auto _ : state) {
        auto count = ssl_cache::makeSSLCache(fixture().panel(), ssl_cache::kZeroTime, fixture().cachePath(), config);
        // The count must cover every domain plus the panel certificate.
        if (!count.Ok() || count.Value() != kDomains + 1) state.SkipWithError("build failed");
    }
    state.SetItemsProcessed(state.iterations() * (kDomains + 1));
}
// Real time is used because the cat peer's work runs in a child process that the thread's CPU time
// would miss, so both sides use the same clock.
BENCHMARK(BM_BuildCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

void BM_CatSameFiles(benchmark::State &state) {
    for (auto _ : state) fixture().runCat();
    state.SetItemsProcessed(state.iterations() * (kDomains + 1));
}
BENCHMARK(BM_CatSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

// Keeps the median real time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs)
            if (run.aggregate_name == "median") times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // The 20,001 files are written once here, before any timing starts.
    fixture();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // operator[] yields 0 for a benchmark that did not run, such as one excluded by a filter, and
    // the check below then skips the ratio.
    double build = reporter.times_["BM_BuildCache"];
    double cat = reporter.times_["BM_CatSameFiles"];
    if (build > 0 && cat > 0)
        std::printf("cache build / cat of the same files: %.2fx (target: at most 2x)\n", build / cat);
    benchmark::Shutdown();
    return 0;
}
