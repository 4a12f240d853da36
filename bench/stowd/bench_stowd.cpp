/*
 * stowd against Redis 7, in one run: 100k SET requests of distinct keys
 * with the value "blacklisted", first IPv4 host keys (ktype IPADDR), then
 * string keys.
 *  - stowd: batches of 1000 frames, one connection per batch (the
 *    protocol's unit: one batch, one answer);
 *  - Redis: the same keys and values as pipelined SET commands, 1000 per
 *    pipeline, on one UNIX-socket connection, persistence off.
 * Both servers are started by this program on UNIX sockets in a private
 * directory. Each iteration starts from an empty dictionary (CLEAR /
 * FLUSHALL, outside the timing).
 *
 * While the IPv4 runs, a separate reader process attaches the daemon's
 * segment and takes the read lock in a loop, as the proxy does; it reports
 * how long it waited for the lock at worst while the writer was busy.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "shm_rbtree.h"
#include "shm_rwlock.h"
#include "shm_segment.h"
#include "shm_slab.h"
#include "stowd_client.h"

namespace {

constexpr int TOTAL = 100000;
constexpr int BATCH = 1000;
const std::string VALUE = "blacklisted";

using clock_type = std::chrono::steady_clock;

bool wait_until(const std::function<bool()> &pred, int ms = 10000)
{
    auto end = clock_type::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (clock_type::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out)
{
    pid_t p = fork();
    if (p == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return p;
}

void stop(pid_t p)
{
    if (p <= 0)
        return;
    kill(p, SIGTERM);
    int status;
    if (!wait_until([&] { return waitpid(p, &status, WNOHANG) == p; }, 10000)) {
        kill(p, SIGKILL);
        waitpid(p, &status, 0);
    }
}

/* Both servers, started once for the whole run and stopped at its end. */
struct servers {
    std::string dir, stowd_sock, data, redis_sock;
    pid_t stowd = -1, redis = -1;
    int seg_id = -1;
    int redis_fd = -1;
    bool ok = false;

    servers()
    {
        char tmpl[] = "/tmp/stowd-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        stowd_sock = dir + "/stowd.sock";
        data = dir + "/dict.yaml";
        redis_sock = dir + "/redis.sock";
        std::ofstream(dir + "/stowd.conf") << "data_path = " << data << "\n"
                                           << "socket_path = " << stowd_sock << "\n"
                                           << "log_path = " << dir << "/stowd.log\n"
                                           << "pid_path = " << dir << "/stowd.pid\n"
                                           << "data_size = 268435456\n"
                                           << "log_level = WARN\n"
                                           << "no_save_restore = 1\n";
        stowd = spawn({STOWD_BINARY, "-D", "-c", dir + "/stowd.conf"}, dir + "/stowd.out");
        redis = spawn({"redis-server", "--port", "0", "--unixsocket", redis_sock, "--unixsocketperm",
                       "700", "--save", "", "--appendonly", "no", "--daemonize", "no"},
                      dir + "/redis.out");
        bool stowd_up = wait_until([&] { return send_batch(stowd_sock, {request{A_INFO}}).has_value(); });
        bool redis_up = wait_until([&] { return (redis_fd = connect_to(redis_sock)) >= 0; });
        key_t key = ftok(data.c_str(), 98);
        seg_id = key == -1 ? -1 : shmget(key, 0, 0);
        ok = stowd_up && redis_up && seg_id >= 0;
        if (!ok)
            fprintf(stderr, "could not start the servers (see %s)\n", dir.c_str());
    }
    ~servers()
    {
        if (redis_fd >= 0)
            close(redis_fd);
        stop(stowd);
        stop(redis);
        if (seg_id >= 0)
            shmctl(seg_id, IPC_RMID, nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

servers &the_servers()
{
    static servers s;
    return s;
}

std::vector<std::string> make_keys(bool ipv4)
{
    std::vector<std::string> keys;
    for (int i = 0; i < TOTAL; i++) {
        if (ipv4)
            keys.push_back("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                           std::to_string(i & 255));
        else
            keys.push_back("host-" + std::to_string(i) + ".example.org");
    }
    return keys;
}

std::vector<bytes> stowd_batches(bool ipv4)
{
    std::vector<std::string> keys = make_keys(ipv4);
    std::vector<bytes> out;
    for (int b = 0; b < TOTAL / BATCH; b++) {
        std::vector<request> reqs;
        for (int i = b * BATCH; i < (b + 1) * BATCH; i++)
            reqs.push_back({A_SET, keys[i], ipv4 ? K_IPADDR : K_STRING, VALUE});
        out.push_back(frames(reqs));
    }
    return out;
}

std::string resp(const std::vector<std::string> &args)
{
    std::string s = "*" + std::to_string(args.size()) + "\r\n";
    for (auto &a : args)
        s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return s;
}

std::vector<std::string> redis_pipelines(bool ipv4)
{
    std::vector<std::string> keys = make_keys(ipv4);
    std::vector<std::string> out;
    for (int b = 0; b < TOTAL / BATCH; b++) {
        std::string p;
        for (int i = b * BATCH; i < (b + 1) * BATCH; i++)
            p += resp({"SET", keys[i], VALUE});
        out.push_back(p);
    }
    return out;
}

/* Sends one pipeline and reads exactly `replies` simple-string replies. */
bool redis_roundtrip(int fd, const std::string &pipeline, int replies)
{
    if (write(fd, pipeline.data(), pipeline.size()) != (ssize_t)pipeline.size())
        return false;
    size_t want = (size_t)replies * 5;   /* "+OK\r\n" */
    std::string in;
    char buf[65536];
    while (in.size() < want) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return false;
        in.append(buf, (size_t)n);
    }
    return in.size() == want && in.compare(0, 5, "+OK\r\n") == 0;
}

/*
 * The reader process: lock, look a key up, unlock, as fast as it can,
 * recording the longest wait for the read lock. Shared with the parent
 * through an anonymous shared mapping.
 */
struct reader_stats {
    std::atomic<int> stop;
    std::atomic<int> running;
    uint64_t reads;
    uint64_t failed;        /* rwlock_rlock gave up (-3) */
    uint64_t worst_ns;
    uint64_t over_10us;
    uint64_t over_100us;
};

reader_stats *stats_area()
{
    static reader_stats *s = static_cast<reader_stats *>(
        mmap(nullptr, sizeof(reader_stats), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return s;
}

pid_t start_reader(int seg_id)
{
    reader_stats *st = stats_area();
    new (st) reader_stats();
    pid_t p = fork();
    if (p != 0)
        return p;
    void *seg = shmat(seg_id, nullptr, 0);
    if (seg == reinterpret_cast<void *>(-1))
        _exit(1);
    st->running = 1;
    const std::string key = "10.0.0.1";
    while (!st->stop.load(std::memory_order_relaxed)) {
        auto t0 = clock_type::now();
        int64_t rc = rwlock_rlock(seg);
        uint64_t ns = (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count();
        if (rc != 0) {
            st->failed++;
            continue;
        }
        tree_holder *h = static_cast<tree_holder *>(_lfof_(seg, shm_hdr(seg)->tree_off));
        benchmark::DoNotOptimize(rbtree_get(seg, h, key.data(), key.size()));
        rwlock_unlock(seg);
        st->reads++;
        st->worst_ns = std::max(st->worst_ns, ns);
        st->over_10us += ns > 10000;
        st->over_100us += ns > 100000;
        usleep(10);   /* a reader between two lookups, not a spinning one */
    }
    shmdt(seg);
    _exit(0);
}

void BM_stowd_set(benchmark::State &state, bool ipv4)
{
    servers &s = the_servers();
    if (!s.ok) {
        state.SkipWithError("servers not running");
        return;
    }
    std::vector<bytes> batches = stowd_batches(ipv4);
    pid_t reader = -1;
    if (state.range(0) != 0) {
        reader = start_reader(s.seg_id);
        wait_until([] { return stats_area()->running.load() != 0; });
    }
    for (auto _ : state) {
        state.PauseTiming();
        send_batch(s.stowd_sock, {request{A_CLEAR}});
        state.ResumeTiming();
        for (const bytes &b : batches) {
            auto a = send_stream(s.stowd_sock, b);
            if (!a || a->message != affected(BATCH)) {
                state.SkipWithError("stowd did not answer the batch as expected");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * TOTAL);
    if (reader > 0) {
        stats_area()->stop = 1;
        int status;
        waitpid(reader, &status, 0);
    }
}

void BM_redis_set(benchmark::State &state, bool ipv4)
{
    servers &s = the_servers();
    if (!s.ok) {
        state.SkipWithError("servers not running");
        return;
    }
    std::vector<std::string> pipelines = redis_pipelines(ipv4);
    std::string flush = resp({"FLUSHALL"});
    for (auto _ : state) {
        state.PauseTiming();
        redis_roundtrip(s.redis_fd, flush, 1);
        state.ResumeTiming();
        for (const std::string &p : pipelines)
            if (!redis_roundtrip(s.redis_fd, p, BATCH)) {
                state.SkipWithError("redis did not answer the pipeline as expected");
                break;
            }
    }
    state.SetItemsProcessed(state.iterations() * TOTAL);
}

void BM_stowd_set_ipv4(benchmark::State &state) { BM_stowd_set(state, true); }
/* The same with the reader process running (not part of the ratios: the
 * reader takes CPU of its own). */
void BM_stowd_set_ipv4_reader(benchmark::State &state) { BM_stowd_set(state, true); }
void BM_redis_set_ipv4(benchmark::State &state) { BM_redis_set(state, true); }
void BM_stowd_set_string(benchmark::State &state) { BM_stowd_set(state, false); }
void BM_redis_set_string(benchmark::State &state) { BM_redis_set(state, false); }

}  // namespace

BENCHMARK(BM_stowd_set_ipv4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Arg(0);
BENCHMARK(BM_redis_set_ipv4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_stowd_set_string)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Arg(0);
BENCHMARK(BM_redis_set_string)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_stowd_set_ipv4_reader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Arg(1);

int main(int argc, char **argv)
{
    shm_process_init();
    slab_sizes_init();
    signal(SIGPIPE, SIG_IGN);
    int rc = bench_main_with_ratios(argc, argv,
                                    {{"BM_stowd_set_ipv4/0/iterations:5/real_time", "BM_redis_set_ipv4/iterations:5/real_time"},
                                     {"BM_stowd_set_string/0/iterations:5/real_time", "BM_redis_set_string/iterations:5/real_time"}});
    reader_stats *st = stats_area();
    printf("\nreader of the segment during BM_stowd_set_ipv4_reader: %lu read locks, %lu given up,\n"
           "  worst wait for the read lock %.1f us, waits over 10 us: %lu, over 100 us: %lu\n",
           (unsigned long)st->reads, (unsigned long)st->failed, (double)st->worst_ns / 1000.0,
           (unsigned long)st->over_10us, (unsigned long)st->over_100us);
    return rc;
}
