/*
 * Asynchronous HTTP client (see shm_curl.h).
 */
#include "shm_curl.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "shm_log.h"

static const char unit[] = "./shm_curl";

/* Handles taken from the pipe per wake-up at most. */
constexpr size_t ASYNC_CURL_PIPE_BATCH = 64;

/* One socket libcurl asked us to watch. */
struct curl_sock {
    curl_socket_t fd;
    CURL *easy;
    int what;
    ev_io watcher;
};

/* A request while it is in the multi handle. */
struct curl_transfer {
    CURL *easy;
    async_curl *client;
    void *request_data;
};

static void check_multi_info(async_curl *ac)
{
    int pending;
    CURLMsg *msg;
    while ((msg = curl_multi_info_read(ac->multi, &pending)) != nullptr) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        CURL *easy = msg->easy_handle;
        CURLcode result = msg->data.result;
        curl_transfer *t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&t));
        curl_easy_setopt(easy, CURLOPT_PRIVATE, t->request_data);
        curl_multi_remove_handle(ac->multi, easy);
        free(t);
        ac->on_done(result, easy, ac->on_done_data);
        sem_post(&ac->slots);
    }
}

static void timer_cb(struct ev_loop *, ev_timer *w, int)
{
    async_curl *ac = static_cast<async_curl *>(w->data);
    CURLMcode rc = curl_multi_socket_action(ac->multi, CURL_SOCKET_TIMEOUT, 0, &ac->running);
    SHM_BUG_ON(rc != CURLM_OK, unit);
    check_multi_info(ac);
}

int multi_timer_cb(CURLM *, long timeout_ms, void *userp)
{
    async_curl *ac = static_cast<async_curl *>(userp);
    ev_timer_stop(ac->loop, &ac->timer);
    if (timeout_ms < 0)
        return 0;
    /* Whole seconds, rounded down: a shorter timeout fires on the next
     * pass of the loop. A timeout of 0 is armed the same way rather than
     * acted on here, since libcurl refuses to be re-entered from its own
     * timer function. */
    ev_timer_set(&ac->timer, (double)(timeout_ms / 1000), 0.);
    ev_timer_start(ac->loop, &ac->timer);
    return 0;
}

static void event_cb(struct ev_loop *, ev_io *w, int revents)
{
    async_curl *ac = static_cast<async_curl *>(w->data);
    int action = ((revents & EV_READ) ? CURL_CSELECT_IN : 0) |
                 ((revents & EV_WRITE) ? CURL_CSELECT_OUT : 0);
    CURLMcode rc = curl_multi_socket_action(ac->multi, w->fd, action, &ac->running);
    SHM_BUG_ON(rc != CURLM_OK, unit);
    check_multi_info(ac);
    if (ac->running <= 0)
        ev_timer_stop(ac->loop, &ac->timer);
}

static int sock_cb(CURL *easy, curl_socket_t fd, int what, void *userp, void *sockp)
{
    async_curl *ac = static_cast<async_curl *>(userp);
    curl_sock *cs = static_cast<curl_sock *>(sockp);
    if (what == CURL_POLL_REMOVE) {
        if (cs != nullptr) {
            ev_io_stop(ac->loop, &cs->watcher);
            free(cs);
        }
        return 0;
    }
    int events = (what & CURL_POLL_IN ? EV_READ : 0) | (what & CURL_POLL_OUT ? EV_WRITE : 0);
    if (cs == nullptr) {
        cs = static_cast<curl_sock *>(calloc(1, sizeof(*cs)));
        SHM_BUG_ON(cs == nullptr, unit);
        curl_multi_assign(ac->multi, fd, cs);
    } else {
        ev_io_stop(ac->loop, &cs->watcher);
    }
    cs->fd = fd;
    cs->easy = easy;
    cs->what = what;
    ev_io_init(&cs->watcher, event_cb, fd, events);
    cs->watcher.data = ac;
    ev_io_start(ac->loop, &cs->watcher);
    return 0;
}

/* Puts one queued request into the multi handle. */
static void start_transfer(async_curl *ac, CURL *easy)
{
    curl_transfer *t = static_cast<curl_transfer *>(calloc(1, sizeof(*t)));
    SHM_BUG_ON(t == nullptr, unit);
    t->easy = easy;
    t->client = ac;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&t->request_data));
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
    CURLMcode rc = curl_multi_add_handle(ac->multi, easy);
    SHM_BUG_ON(rc != CURLM_OK, unit);
}

/*
 * Takes every handle waiting in the pipe, not just one: each write is one
 * whole 8-byte pointer, so the pipe always holds whole pointers, and one
 * read per wake-up instead of one per request keeps the loop thread free
 * for the transfers. The end mark is the last thing ever written.
 */
static void pipe_cb(struct ev_loop *, ev_io *w, int)
{
    async_curl *ac = static_cast<async_curl *>(w->data);
    CURL *handles[ASYNC_CURL_PIPE_BATCH];
    ssize_t got;
    do
        got = read(ac->input[0], handles, sizeof(handles));
    while (got == -1 && errno == EINTR);
    SHM_BUG_ON(got <= 0 || got % (ssize_t)sizeof(CURL *) != 0, unit);
    for (size_t i = 0; i < (size_t)got / sizeof(CURL *); i++) {
        if (handles[i] == nullptr) {
            ev_io_stop(ac->loop, &ac->pipe_watcher);
            return;
        }
        start_transfer(ac, handles[i]);
    }
}

async_curl *async_curl_create(async_curl_done_fn on_done, void *data, unsigned limit)
{
    async_curl *ac = static_cast<async_curl *>(calloc(1, sizeof(*ac)));
    SHM_BUG_ON(ac == nullptr, unit);
    ac->loop = ev_default_loop(0);
    SHM_BUG_ON(ac->loop == nullptr, unit);
    sem_init(&ac->slots, 0, limit);
    int rc = pipe(ac->input);
    SHM_BUG_ON(rc != 0, unit);
    ev_io_init(&ac->pipe_watcher, pipe_cb, ac->input[0], EV_READ);
    ac->pipe_watcher.data = ac;
    ev_timer_init(&ac->timer, timer_cb, 0., 0.);
    ac->timer.data = ac;
    ac->multi = curl_multi_init();
    SHM_BUG_ON(ac->multi == nullptr, unit);
    curl_multi_setopt(ac->multi, CURLMOPT_SOCKETFUNCTION, sock_cb);
    curl_multi_setopt(ac->multi, CURLMOPT_SOCKETDATA, ac);
    curl_multi_setopt(ac->multi, CURLMOPT_TIMERFUNCTION, multi_timer_cb);
    curl_multi_setopt(ac->multi, CURLMOPT_TIMERDATA, ac);
    ac->on_done = on_done;
    ac->on_done_data = data;
    return ac;
}

void async_curl_run(async_curl *ac)
{
    ev_io_start(ac->loop, &ac->pipe_watcher);
    ev_run(ac->loop, 0);
}

void *run_curl_loop(void *arg)
{
    async_curl_run(static_cast<async_curl *>(arg));
    return nullptr;
}

/* Takes a slot, then hands the pointer to the loop. */
static int queue_handle(async_curl *ac, CURL *easy)
{
    while (sem_wait(&ac->slots) == -1 && errno == EINTR) {
    }
    ssize_t written;
    do
        written = write(ac->input[1], &easy, sizeof(easy));
    while (written == -1 && errno == EINTR);
    if (written != (ssize_t)sizeof(easy)) {
        sem_post(&ac->slots);
        return -1;
    }
    return 0;
}

int async_curl_request(async_curl *ac, CURL *easy) { return queue_handle(ac, easy); }

int async_curl_stop(async_curl *ac) { return queue_handle(ac, nullptr); }

void async_curl_delete(async_curl *ac)
{
    curl_multi_cleanup(ac->multi);
    sem_destroy(&ac->slots);
    close(ac->input[0]);
    close(ac->input[1]);
    free(ac);
}
