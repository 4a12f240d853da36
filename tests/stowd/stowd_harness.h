/*
 * RAII harness around the real stowd binary.
 *
 * Each instance owns a private directory with its own configuration,
 * socket, data, PID and log paths, starts the daemon (foreground -D, or
 * daemon mode, in which the test process is made a child subreaper so the
 * double-forked master becomes its child and can be waited for), and on
 * destruction stops it (SIGTERM, then SIGKILL to every stowd process it
 * started), removes the shared segment (ftok(data_path, 98)) and the
 * directory, also when the test failed.
 */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shm_dict.h"
#include "shm_rwlock.h"
#include "shm_segment.h"
#include "shm_slab.h"
#include "stowd_client.h"

#ifndef STOWD_BINARY
#error "STOWD_BINARY must name the stowd executable"
#endif

namespace stowd_test {

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

/* Waits up to ms for pred() to hold, polling every 10 ms. */
template <typename Pred>
bool wait_until(Pred pred, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/* Parent pid and state letter from /proc/<pid>/stat. */
inline bool proc_stat(pid_t pid, pid_t *ppid, char *state)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    std::istringstream in(s.substr(close_paren + 2));
    long pp = 0;
    in >> *state >> pp;
    *ppid = (pid_t)pp;
    return true;
}

inline std::string cmdline(pid_t pid)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char &c : s)
        if (c == '\0')
            c = ' ';
    return s;
}

/* Live (not zombie) processes whose parent is ppid. */
inline std::vector<pid_t> children_of(pid_t ppid)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        pid_t pp;
        char state;
        if (*end == '\0' && pid > 0 && proc_stat((pid_t)pid, &pp, &state) && pp == ppid &&
            state != 'Z')
            out.push_back((pid_t)pid);
    }
    closedir(d);
    return out;
}

inline bool alive(pid_t pid)
{
    pid_t pp;
    char state;
    return pid > 0 && proc_stat(pid, &pp, &state) && state != 'Z';
}

/* One entry as a reader of the segment sees it, under the read lock. */
struct entry_view {
    std::string value;
    uint64_t expires;
    bool is_address;
};

inline std::optional<entry_view> lookup(void *paddr, const std::string &key)
{
    if (paddr == nullptr || rwlock_rlock(paddr) != 0)
        return std::nullopt;
    std::optional<entry_view> out;
    if (const rbtree_node *n = rbtree_get(paddr, dict_tree(paddr), key.data(), key.size()))
        out = entry_view{std::string(rbtree_value(n), n->value_len), n->expires, n->is_address != 0};
    rwlock_unlock(paddr);
    return out;
}

/* Longest-prefix lookup of an address, as the proxy does it. */
inline bool address_listed(void *paddr, const std::string &addr)
{
    return paddr != nullptr && get_ipaddr(paddr, addr.data(), addr.size()) == 0;
}

struct daemon_config {
    bool daemon_mode = false;
    std::string user;         /* "" : no user line */
    std::string extra;        /* more configuration lines */
    std::string log_level = "DEBUG";
};

class stowd_daemon {
  public:
    explicit stowd_daemon(daemon_config c = {}) : cfg_(std::move(c))
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        shm_process_init();
        slab_sizes_init();
        char tmpl[] = "/tmp/stowd-test-XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0755);   /* a daemon that drops to a user must reach it */
        mkdir((dir + "/data").c_str(), 0755);
        conf = dir + "/stowd.conf";
        sock = dir + "/run/stowd.sock";
        pid = dir + "/run/stowd.pid";
        log = dir + "/log/stowd.log";
        data = dir + "/data/dict.yaml";
        out = dir + "/stdout.txt";
        if (!cfg_.user.empty()) {
            passwd *pw = getpwnam(cfg_.user.c_str());
            if (pw)
                chown((dir + "/data").c_str(), pw->pw_uid, pw->pw_gid);
        }
        write_conf();
    }

    ~stowd_daemon()
    {
        if (alive(master_))
            stop(SIGTERM, 10000);
        kill_all();
        if (seg_ != nullptr)
            shmdt(seg_);
        remove_segment();
        report_sanitizer_logs();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    stowd_daemon(const stowd_daemon &) = delete;
    stowd_daemon &operator=(const stowd_daemon &) = delete;

    void write_conf()
    {
        std::string text = "# test configuration\n"
                           "data_path = " + data + "\n"
                           "socket_path = " + sock + "\n"
                           "pid_path = " + pid + "\n"
                           "log_path = " + log + "\n"
                           "log_level = " + cfg_.log_level + "\n";
        if (!cfg_.user.empty())
            text += "user = " + cfg_.user + "\n";
        write_file(conf, text + cfg_.extra);
    }

    /* Runs stowd with args; returns the pid of the started process. */
    pid_t spawn(const std::vector<std::string> &args)
    {
        pid_t child = fork();
        if (child == 0) {
            /* sanitizer reports of the daemon, which may have no stderr */
            for (const char *var : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
                const char *old = getenv(var);
                std::string opts = std::string(old ? old : "") + ":log_path=" + dir + "/sanitizer";
                setenv(var, opts.c_str(), 1);
            }
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv{const_cast<char *>(STOWD_BINARY)};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(STOWD_BINARY, argv.data());
            _exit(127);
        }
        return child;
    }

    /* Runs stowd with args to its end; its exit status, or -1. */
    int run_to_end(const std::vector<std::string> &args, int ms = 10000)
    {
        pid_t p = spawn(args);
        int status = 0;
        if (!wait_for(p, &status, ms))
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /* Starts the daemon and waits until its socket answers. */
    bool start()
    {
        if (seg_ != nullptr)
            shmdt(seg_);
        seg_ = nullptr;
        std::vector<std::string> args{"-c", conf};
        if (!cfg_.daemon_mode)
            args.insert(args.begin(), "-D");
        pid_t first = spawn(args);
        if (!cfg_.daemon_mode) {
            master_ = first;
        } else {
            int status = 0;
            if (!wait_for(first, &status, 10000) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return false;
            if (!wait_until([&] { return read_pid_file() > 0; }))
                return false;
            master_ = read_pid_file();
        }
        /* ready once an INFO request is answered (it changes nothing) */
        bool ready = wait_until([&] {
            return send_batch(sock, {request{A_INFO}}).has_value() || !alive(master_);
        });
        reap_others();
        /* the key follows the data file; remember the segment itself */
        if (ready && alive(master_) && segment_id() >= 0)
            seg_ids_.push_back(segment_id());
        return ready && alive(master_);
    }

    /* Sends sig to the master and waits for its end; its wait status or -1. */
    int stop(int sig = SIGTERM, int ms = 10000)
    {
        if (master_ <= 0)
            return -1;
        kill(master_, sig);
        int status = 0;
        if (!wait_for(master_, &status, ms))
            return -1;
        master_ = -1;
        reap_others();
        return status;
    }

    pid_t master() const { return master_; }
    /* The worker of a daemon-mode master (the master itself with -D). */
    pid_t worker() const
    {
        if (!cfg_.daemon_mode)
            return master_;
        for (pid_t p : children_of(master_))
            if (cmdline(p).rfind("stowd: worker", 0) == 0)
                return p;
        return -1;
    }

    long read_pid_file() const
    {
        std::string s = read_file(pid);
        return s.empty() ? -1 : strtol(s.c_str(), nullptr, 10);
    }

    std::string log_text() const { return read_file(log); }
    bool log_has(const std::string &text) const
    {
        return log_text().find(text) != std::string::npos;
    }
    bool wait_log(const std::string &text, int ms = 5000) const
    {
        return wait_until([&] { return log_has(text); }, ms);
    }
    size_t log_count(const std::string &text) const
    {
        std::string s = log_text();
        size_t n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
            n++;
        return n;
    }

    /* The segment the running daemon attached at its start, or -1. */
    int started_segment() const { return seg_ids_.empty() ? -1 : seg_ids_.back(); }
    /* The segment whose key ftok(data_path, 98) gives now, or -1. */
    int segment_id() const
    {
        key_t key = ftok(data.c_str(), 98);
        return key == -1 ? -1 : shmget(key, 0, 0);
    }
    /* The daemon's segment attached in this process, or null. */
    void *segment()
    {
        if (seg_ == nullptr) {
            int id = started_segment();
            void *p = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void *>(-1);
            seg_ = p == reinterpret_cast<void *>(-1) ? nullptr : p;
        }
        return seg_;
    }

    std::optional<answer> batch(const std::vector<request> &reqs) { return send_batch(sock, reqs); }

    std::string dir, conf, sock, pid, log, data, out;

  private:
    static bool wait_for(pid_t p, int *status, int ms)
    {
        return wait_until(
            [&] {
                pid_t r = waitpid(p, status, WNOHANG);
                return r == p || (r < 0 && errno == ECHILD);
            },
            ms);
    }

    /* Reaps the intermediate processes of the daemon-mode start. */
    void reap_others()
    {
        int status;
        DIR *d = opendir("/proc");
        if (d == nullptr)
            return;
        while (dirent *e = readdir(d)) {
            char *end;
            long p = strtol(e->d_name, &end, 10);
            pid_t pp;
            char state;
            if (*end == '\0' && p > 0 && p != master_ && proc_stat((pid_t)p, &pp, &state) &&
                pp == getpid() && state == 'Z')
                waitpid((pid_t)p, &status, WNOHANG);
        }
        closedir(d);
    }

    /* SIGKILL to every stowd process this harness started, then reaps them. */
    void kill_all()
    {
        std::vector<pid_t> victims;
        if (alive(master_))
            victims.push_back(master_);
        for (pid_t parent : {master_, getpid()})
            for (pid_t p : children_of(parent))
                if (cmdline(p).rfind("stowd:", 0) == 0)
                    victims.push_back(p);
        for (pid_t p : victims)
            kill(p, SIGKILL);
        for (pid_t p : victims) {
            int status;
            wait_for(p, &status, 5000);
        }
        reap_others();
        master_ = -1;
    }

    void report_sanitizer_logs() const
    {
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().filename().string().rfind("sanitizer", 0) == 0)
                ADD_FAILURE() << "sanitizer report of stowd:\n" << read_file(e.path().string());
    }

    void remove_segment()
    {
        seg_ids_.push_back(segment_id());
        for (int id : seg_ids_)
            if (id >= 0)
                shmctl(id, IPC_RMID, nullptr);
    }

    daemon_config cfg_;
    pid_t master_ = -1;
    void *seg_ = nullptr;
    std::vector<int> seg_ids_;
};

/* The segment id still names a segment (not removed). */
inline bool segment_exists(int id)
{
    shmid_ds ds;
    return id >= 0 && shmctl(id, IPC_STAT, &ds) == 0;
}

}  // namespace stowd_test
