/*
 * Test harness of the test tool: temporary directories, child programs
 * with captured output, a dictionary to test against (the real daemon, or
 * a segment laid out here with the dictionary library), a fake daemon
 * socket that records requests, and the stand-in proxy.
 *
 * Everything started here is stopped, and every segment made here is
 * removed, when its owner goes out of scope, also after a failed check.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msg.pb-c.h"
#include "shm_dict.h"
#include "shm_init.h"
#include "shm_segment.h"
#include "shm_slab.h"

extern char **environ;

namespace probe_test {

constexpr uint64_t SEGMENT_SIZE = 16 * 1024 * 1024;

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

class temp_dir {
  public:
    temp_dir()
    {
        char tmpl[] = "/tmp/stowprobe-test.XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~temp_dir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

/* Starts a program with stdin from /dev/null and stdout and stderr sent to
 * the given files (the same file for both when the paths are equal); its
 * pid, or -1 when it cannot be started. */
inline pid_t spawn_program(const std::vector<std::string> &args, const std::string &out_path,
                           const std::string &err_path)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err_path == out_path)
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

/* A started program; SIGTERM (then SIGKILL) and reaped on scope exit. */
class child_process {
  public:
    child_process() = default;
    child_process(const std::vector<std::string> &args, const std::string &out_path)
        : pid_(spawn_program(args, out_path, out_path))
    {
    }
    ~child_process() { stop(); }
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    /* SIGTERM, 10 s of grace, then SIGKILL. Returns the wait status. */
    int stop()
    {
        int status = -1;
        if (pid_ <= 0)
            return status;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 1000; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
};

struct run_result {
    int status = -1; /* exit status, or -1 when it did not exit */
    std::string out;
    std::string err;
};

/* Runs a program to its end with stdout and stderr captured apart. */
inline run_result run_program(const std::vector<std::string> &args)
{
    temp_dir dir;
    std::string out = dir.file("out"), err = dir.file("err");
    run_result r;
    pid_t pid = spawn_program(args, out, err);
    if (pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

inline bool wait_until(const std::function<bool()> &ready, int ms = 10000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (ready())
            return true;
        usleep(10000);
    }
    return ready();
}

inline bool socket_accepts(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

/* Removes the segment whose key derives from data_path, if any. */
inline void remove_segment(const std::string &data_path)
{
    key_t key = ftok(data_path.c_str(), 98);
    if (key == -1)
        return;
    int id = shmget(key, 0, 0);
    if (id != -1)
        shmctl(id, IPC_RMID, nullptr);
}

/* Creates data files in dir until one whose segment key is unused. */
inline std::string fresh_data_file(const temp_dir &dir)
{
    for (int n = 0;; n++) {
        std::string path = dir.file("data-" + std::to_string(n) + ".yaml");
        close(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        key_t key = ftok(path.c_str(), 98);
        if (key != -1 && shmget(key, 0, 0) == -1 && errno == ENOENT)
            return path;
    }
}

/* Packs a message into one frame: two bytes of length, big-endian, then the body. */
inline std::string frame_of(const std::string &body)
{
    std::string f;
    f.push_back((char)(body.size() >> 8));
    f.push_back((char)(body.size() & 0xFF));
    return f + body;
}

inline std::string packed_answer(bool success, const char *message = nullptr,
                                 SharedDict__InfoData *info = nullptr,
                                 const char *hashsum = nullptr)
{
    SharedDict__RecvInfo a = SHARED_DICT__RECV_INFO__INIT;
    a.success = success;
    a.message = const_cast<char *>(message);
    a.info = info;
    a.hashsum = const_cast<char *>(hashsum);
    std::string body(shared_dict__recv_info__get_packed_size(&a), '\0');
    shared_dict__recv_info__pack(&a, reinterpret_cast<uint8_t *>(body.data()));
    return body;
}

/*
 * One request to the daemon, written here independently of the tool's
 * client: true when the answer says success.
 */
inline bool daemon_request(const std::string &socket_path, const SharedDict__SendInfo &msg)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, socket_path.c_str(), sizeof(a.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return false;
    }
    std::string body(shared_dict__send_info__get_packed_size(&msg), '\0');
    shared_dict__send_info__pack(&msg, reinterpret_cast<uint8_t *>(body.data()));
    std::string frame = frame_of(body);
    bool sent = write(fd, frame.data(), frame.size()) == (ssize_t)frame.size();
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        answer.append(buf, (size_t)n);
    close(fd);
    if (!sent || answer.size() < 2)
        return false;
    SharedDict__RecvInfo *r = shared_dict__recv_info__unpack(
        nullptr, answer.size() - 2, reinterpret_cast<const uint8_t *>(answer.data() + 2));
    bool ok = r != nullptr && r->success;
    if (r != nullptr)
        shared_dict__recv_info__free_unpacked(r, nullptr);
    return ok;
}

/*
 * A daemon socket that records every request stream it receives and
 * answers each connection with the same bytes.
 */
class fake_daemon {
  public:
    fake_daemon(const std::string &path, std::string answer) : answer_(std::move(answer))
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        unlink(path.c_str());
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, 8) == 0;
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    ~fake_daemon()
    {
        stopping_ = true;
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }

  private:
    void serve()
    {
        while (!stopping_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c == -1)
                return;
            std::string got;
            char buf[4096];
            ssize_t n;
            while ((n = read(c, buf, sizeof(buf))) > 0)
                got.append(buf, (size_t)n);
            {
                std::lock_guard<std::mutex> g(mutex_);
                requests_.push_back(got);
            }
            if (write(c, answer_.data(), answer_.size()) < 0)
                perror("fake_daemon");
            close(c);
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stopping_{false};
    std::string answer_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

/* The dictionary a test runs against. */
class dictionary {
  public:
    virtual ~dictionary() = default;
    virtual bool ok() const = 0;
    virtual bool has_daemon() const = 0;
    /* What went wrong when ok() is false. */
    virtual std::string diagnostics() const { return ""; }
    virtual const std::string &data_path() const = 0;
    virtual const std::string &socket_path() const = 0;
    /* Stores key = value; lifetime in seconds, 0 for none. */
    virtual bool set(const std::string &key, const std::string &value, bool is_address,
                     uint64_t lifetime = 0) = 0;
};

/*
 * The real daemon in the foreground (-D) with a private configuration.
 * On scope exit: SIGTERM, and its segment removed (-D leaves it).
 */
class stowd_dictionary : public dictionary {
  public:
    explicit stowd_dictionary(const std::string &stowd_path)
    {
        data_ = fresh_data_file(dir_);
        socket_ = dir_.file("stowd.sock");
        std::string conf = dir_.file("shdict.conf");
        std::ofstream(conf) << "log_path = " << dir_.file("stowd.log") << "\n"
                            << "pid_path = " << dir_.file("stowd.pid") << "\n"
                            << "socket_path = " << socket_ << "\n"
                            << "data_path = " << data_ << "\n"
                            << "data_size = " << SEGMENT_SIZE << "\n"
                            << "log_level = DEBUG\n"
                            << "no_save_restore = 1\n";
        proc_ = std::make_unique<child_process>(
            std::vector<std::string>{stowd_path, "-c", conf, "-D"}, dir_.file("stowd.out"));
        ok_ = wait_until([&] { return !proc_->running() || socket_accepts(socket_); }) &&
              proc_->running();
    }
    ~stowd_dictionary() override
    {
        proc_.reset();
        remove_segment(data_);
    }
    bool ok() const override { return ok_; }
    bool has_daemon() const override { return true; }
    const std::string &data_path() const override { return data_; }
    const std::string &socket_path() const override { return socket_; }
    std::string diagnostics() const override
    {
        return "stowd did not come up; its output:\n" + read_file(dir_.file("stowd.out")) +
               "its log:\n" + read_file(dir_.file("stowd.log"));
    }
    bool set(const std::string &key, const std::string &value, bool is_address,
             uint64_t lifetime) override
    {
        SharedDict__SendInfo m = SHARED_DICT__SEND_INFO__INIT;
        m.action = SHARED_DICT__SEND_INFO__ACTION__SET;
        m.key = const_cast<char *>(key.c_str());
        m.has_ktype = 1;
        m.ktype = is_address ? SHARED_DICT__SEND_INFO__KEY_TYPE__IPADDR
                             : SHARED_DICT__SEND_INFO__KEY_TYPE__STRING;
        m.value = const_cast<char *>(value.c_str());
        m.has_expires = 1;
        m.expires = lifetime ? (uint32_t)(time(nullptr) + lifetime) : 0;
        return daemon_request(socket_, m);
    }

  private:
    temp_dir dir_;
    std::string data_, socket_;
    std::unique_ptr<child_process> proc_;
    bool ok_ = false;
};

/*
 * A segment laid out here with init_memory and filled with the dictionary
 * operations, under a fresh data file's key. Its socket is a fake daemon
 * that changes nothing and answers "success false", so that -p and -c
 * runs reach their checks. Removed on scope exit.
 */
class segment_dictionary : public dictionary {
  public:
    explicit segment_dictionary(const std::string &answer = frame_of(packed_answer(false)))
    {
        shm_process_init();
        slab_sizes_init();
        data_ = fresh_data_file(dir_);
        socket_ = dir_.file("fake.sock");
        daemon_ = std::make_unique<fake_daemon>(socket_, answer);
        id_ = shmget(ftok(data_.c_str(), 98), SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0600);
        void *p = id_ == -1 ? (void *)-1 : shmat(id_, nullptr, 0);
        paddr_ = p == (void *)-1 ? nullptr : p;
        ok_ = daemon_->ok() && paddr_ != nullptr &&
              init_memory(paddr_, SEGMENT_SIZE, false) == 0;
    }
    ~segment_dictionary() override
    {
        if (paddr_ != nullptr)
            shmdt(paddr_);
        if (id_ != -1)
            shmctl(id_, IPC_RMID, nullptr);
    }
    bool ok() const override { return ok_; }
    bool has_daemon() const override { return false; }
    fake_daemon &daemon() { return *daemon_; }
    void *base() const { return paddr_; }
    const std::string &data_path() const override { return data_; }
    const std::string &socket_path() const override { return socket_; }
    bool set(const std::string &key, const std::string &value, bool is_address,
             uint64_t lifetime) override
    {
        uint64_t expires = lifetime ? (uint64_t)time(nullptr) + lifetime : 0;
        auto op = is_address ? set_ipaddr : set_key;
        int64_t rc = op(paddr_, key.data(), key.size(), value.data(), value.size(), expires);
        return rc == 0 || rc == -4;
    }

  private:
    temp_dir dir_;
    std::string data_, socket_;
    std::unique_ptr<fake_daemon> daemon_;
    int id_ = -1;
    void *paddr_ = nullptr;
    bool ok_ = false;
};

/* The stand-in proxy on 127.0.0.1, reading the dictionary's segment. */
class proxy_standin {
  public:
    proxy_standin(const std::string &proxy_path, const dictionary &d, bool log_requests = false)
    {
        std::vector<std::string> args{proxy_path, "-d", d.data_path(), "-S",
                                      std::to_string(SEGMENT_SIZE)};
        if (log_requests) {
            args.push_back("-l");
            args.push_back(dir_.file("requests"));
        }
        proc_ = std::make_unique<child_process>(args, dir_.file("out"));
        wait_until([&] {
            std::string out = read_file(dir_.file("out"));
            if (sscanf(out.c_str(), "port %d", &port_) == 1)
                return true;
            return !proc_->running();
        });
    }
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    /* Forwarded addresses received so far, in arrival order. */
    std::vector<std::string> requests() const { return split_lines(read_file(dir_.file("requests"))); }

  private:
    temp_dir dir_;
    std::unique_ptr<child_process> proc_;
    int port_ = 0;
};

/* A loopback TCP port on which nothing listens (bound, never listening). */
class closed_port {
  public:
    closed_port()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~closed_port() { close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace probe_test
