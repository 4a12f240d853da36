/*
 * Asynchronous HTTP client: libcurl's multi socket interface driven by a
 * libev loop on a thread of its own.
 *
 * The producing thread hands prepared requests (easy handles) to the loop
 * through a pipe, one 8-byte pointer per request, a null pointer marking
 * the end; a pipe delivers such writes whole. A counting semaphore bounds
 * the requests in flight: a slot is taken before a handle is written and
 * given back once the finished request has been judged by the on-done
 * function, which also releases it. The loop ends when the end mark has
 * been read and no transfer runs any more.
 *
 * While a transfer runs, its handle's private data is a curl_transfer
 * wrapper that keeps the request's own private record; it is put back
 * before the on-done function sees the handle.
 */
#pragma once

#include <curl/curl.h>
#include <ev.h>
#include <semaphore.h>

typedef void (*async_curl_done_fn)(CURLcode result, CURL *easy, void *data);

struct async_curl {
    struct ev_loop *loop;
    sem_t slots;          /* free in-flight slots */
    int input[2];         /* read end, write end */
    ev_io pipe_watcher;
    ev_timer timer;
    CURLM *multi;
    int running;          /* transfers still running, as libcurl says */
    async_curl_done_fn on_done;
    void *on_done_data;
};

/* Dies with a BUG report when the pipe or the multi handle cannot be made. */
async_curl *async_curl_create(async_curl_done_fn on_done, void *data, unsigned limit);

/* Runs the loop until the end mark is handled and every transfer ended. */
void async_curl_run(async_curl *ac);

/* Thread entry: async_curl_run(arg). */
void *run_curl_loop(void *arg);

/* Waits for a free slot and queues the request; 0, or -1 when the write
 * failed (the request is then not sent and stays the caller's). */
int async_curl_request(async_curl *ac, CURL *easy);

/* Queues the end mark the same way. */
int async_curl_stop(async_curl *ac);

void async_curl_delete(async_curl *ac);

/* libcurl's timer function; exposed for its tests. */
int multi_timer_cb(CURLM *multi, long timeout_ms, void *userp);
