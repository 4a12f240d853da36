/*
 * Stand-in for the filtering proxy, and the worked example of how a proxy
 * reads the daemon's segment.
 *
 * A reader finds the segment by the daemon's key, ftok(data_path, 98), and
 * attaches it read-write (taking the read lock writes the lock word). For
 * every request it takes the read lock, looks the client address of
 * X-Forwarded-For (or the peer's address when the header is absent) up in
 * the IPv4 or IPv6 trie that the root header names, reads the value of the
 * entry found and releases the lock; nothing found in the segment may be
 * used after the release, since the daemon may then change or free it. A
 * text that is no address is looked up as a string key in the key tree.
 *
 * Answers: 403 when the entry's value is "blacklisted", 200 otherwise, 503
 * when the read lock cannot be taken. It listens on 127.0.0.1 only, on the
 * port given or one the system picks, and prints "port <n>" when ready.
 * With -l every forwarded address is appended to a file, one per line.
 *
 *   proxy_standin -d <data_path> -S <segment size> [-p port] [-l file] [-t threads]
 */
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shm_dict.h"
#include "shm_inet.h"
#include "shm_lpctrie.h"
#include "shm_rbtree.h"
#include "shm_rwlock.h"
#include "shm_segment.h"

static void *segment_attach(const char *data_path, uint64_t size)
{
    key_t key = ftok(data_path, 98);
    if (key == -1)
        return nullptr;
    int shmid = shmget(key, size, 0600);
    if (shmid == -1)
        return nullptr;
    void *paddr = shmat(shmid, nullptr, 0);
    return paddr == (void *)-1 ? nullptr : paddr;
}

/* The entry for a client text; the caller holds the read lock. */
static const rbtree_node *find_entry(void *paddr, const std::string &client)
{
    shm_cidr cidr;
    if (str_to_cidr(client.data(), client.size(), &cidr) == -1)
        return rbtree_get(paddr, dict_tree(paddr), client.data(), client.size());
    uint64_t off;
    if (cidr.family == SHM_AF_INET) {
        off = lpctrie32_find(paddr, lpctrie32_root(paddr), ntohl(cidr.v4.addr));
    } else {
        unsigned __int128 a = s6addr_to_uint128(cidr.v6.addr);
        off = lpctrie128_find(paddr, lpctrie128_root(paddr), (uint64_t)a, (uint64_t)(a >> 64));
    }
    return off == LPCTRIE_NONE ? nullptr : static_cast<const rbtree_node *>(_lfof_(paddr, off));
}

static int client_status(void *paddr, const std::string &client)
{
    static const char blocked[] = "blacklisted";
    if (rwlock_rlock(paddr) != 0)
        return 503;
    const rbtree_node *e = find_entry(paddr, client);
    bool deny = e != nullptr && e->value_len == sizeof(blocked) - 1 &&
                memcmp(rbtree_value(e), blocked, sizeof(blocked) - 1) == 0;
    rwlock_unlock(paddr);
    return deny ? 403 : 200;
}

int main(int argc, char **argv)
{
    const char *data_path = nullptr, *log_path = nullptr;
    uint64_t size = 0;
    int port = 0, threads = 512;
    int c;
    while ((c = getopt(argc, argv, "d:S:p:l:t:")) != -1) {
        switch (c) {
        case 'd': data_path = optarg; break;
        case 'S': size = strtoull(optarg, nullptr, 10); break;
        case 'p': port = atoi(optarg); break;
        case 'l': log_path = optarg; break;
        case 't': threads = atoi(optarg); break;
        default: return 2;
        }
    }
    if (data_path == nullptr || size == 0) {
        fprintf(stderr, "usage: %s -d data_path -S size [-p port] [-l file] [-t threads]\n",
                argv[0]);
        return 2;
    }
    shm_process_init();
    void *paddr = segment_attach(data_path, size);
    if (paddr == nullptr) {
        fprintf(stderr, "cannot attach the segment of %s: %s\n", data_path, strerror(errno));
        return 1;
    }
    int log_fd = -1;
    if (log_path != nullptr) {
        log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log_fd == -1) {
            fprintf(stderr, "cannot open %s: %s\n", log_path, strerror(errno));
            return 1;
        }
    }

    httplib::Server server;
    /* One thread per open connection: clients keep 100 connections, and
     * idle kept-alive ones hold their threads until they close. */
    server.new_task_queue = [threads] { return new httplib::ThreadPool((size_t)threads); };
    server.set_keep_alive_max_count(1u << 30);
    /* Headers and body go out in separate writes: without this every
     * answer would wait for the client's delayed acknowledgement. */
    server.set_tcp_nodelay(true);
    server.Get(".*", [paddr, log_fd](const httplib::Request &req, httplib::Response &res) {
        std::string client = req.has_header("X-Forwarded-For")
                                 ? req.get_header_value("X-Forwarded-For")
                                 : req.remote_addr;
        if (log_fd != -1) {
            std::string line = client + "\n";  /* one O_APPEND write per line */
            if (write(log_fd, line.data(), line.size()) < 0)
                perror("log");
        }
        res.status = client_status(paddr, client);
        res.set_content(res.status == 403 ? "denied\n" : "ok\n", "text/plain");
    });
    /* The library listens with a backlog of 5: a client that opens 100
     * connections at once would see dropped SYNs and second-long stalls.
     * Its socket is caught here and given a real backlog after binding. */
    int listen_fd = -1;
    server.set_socket_options([&listen_fd](socket_t sock) {
        httplib::default_socket_options(sock);
        listen_fd = sock;
    });
    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                          : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0 || listen(listen_fd, SOMAXCONN) != 0) {
        fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    printf("port %d\n", bound);
    fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
