/*
 * Tests of one key (see direct_check.h).
 */
#include "direct_check.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "curl_request.h"
#include "progress.h"
#include "shm_curl.h"
#include "shm_dict.h"
#include "shm_log.h"
#include "shm_lpctrie.h"
#include "shm_rbtree.h"
#include "shm_rwlock.h"

/* Requests in flight at most while probing a network through the proxy. */
constexpr unsigned PROBE_IN_FLIGHT = 100;

/* The direct checks' own last progress line, apart from the probe's. */
static struct timeval check_last_print;

uint32_t rand_uniform(uint32_t min, uint32_t max)
{
    // The result is min plus r times the width, truncated. For example, min 10 and max 13 give
    // width 4, and r 0.5 gives 12.
    double r = (double)rand() * (1.0 / 2147483648.0);
    uint32_t span = max - min + 1;
    // span wraps to 0 only for the full range 0 .. 0xffffffff, where max - min + 1 overflows.
    double width = span == 0 ? 4294967295.0 : (double)span;
    return (uint32_t)(r * width + min);
}

void rand_seed_now(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Milliseconds since the epoch, cut to unsigned, so two runs started in the same millisecond
    // draw the same addresses.
    srand((unsigned)((unsigned long long)now.tv_sec * 1000 + now.tv_usec / 1000));
}

subnet_walk subnet_walk_plan(const shm_cidr *cidr, uint64_t count)
{
    subnet_walk w{};
    w.v6 = cidr->family == SHM_AF_INET6;
    if (w.v6) {
        w.network = s6addr_to_uint128(cidr->v6.addr);
        w.hostmask = ~s6addr_to_uint128(cidr->v6.mask);
        w.random = count != 0 && count < (uint64_t)w.hostmask;
    } else {
        w.network = ntohl(cidr->v4.addr);
        w.hostmask = (uint32_t)~ntohl(cidr->v4.mask);
        w.random = count != 0 && count < w.hostmask;
    }
    w.last = w.random ? (u128)(count - 1) : w.hostmask;
    return w;
}

/* Random host bits, 32 at a time from the address's top word down; the
 * top word's host bits are never all 0. */
static u128 random_v6_address(const subnet_walk *w)
{
    u128 address = w->network;
    for (int word = 0; word < 4; word++) {
        int shift = 96 - 32 * word;
        // This word's share of the host bits. A word wholly inside the prefix gives 0 and keeps
        // the network's bits.
        uint32_t host_bits = (uint32_t)(w->hostmask >> shift);
        if (host_bits == 0)
            continue;
        // Host bits sit at the low end of each word, so a draw from 0 .. host_bits sets host bits
        // only. A /120 leaves only word 3, with host_bits 0xff.
        address |= (u128)rand_uniform(word == 0 ? 1 : 0, host_bits) << shift;
    }
    return address;
}

u128 subnet_walk_address(const subnet_walk *w, u128 i)
{
    if (!w->random || i == 0)
        return w->network + i;
    if (i == w->last)
        return w->network | w->hostmask;
    if (w->v6)
        return random_v6_address(w);
    // Between the ends, IPv4 draws anywhere from network + 1 up to the all-ones address.
    return rand_uniform((uint32_t)w->network + 1, (uint32_t)(w->network | w->hostmask));
}

const char *subnet_address_text(bool v6, u128 address, char *buf)
{
    if (v6) {
        uint8_t bytes[16];
        uint128_to_s6addr(address, bytes);
        // Callers pass INET6_ADDRSTRLEN bytes, enough for the text of either family.
        return inet_ntop(AF_INET6, bytes, buf, INET6_ADDRSTRLEN);
    }
    struct in_addr a;
    // The number is in host order, and htonl gives back the network order that inet_ntop reads.
    a.s_addr = htonl((uint32_t)address);
    return inet_ntop(AF_INET, &a, buf, INET6_ADDRSTRLEN);
}

static bool entry_matches(const rbtree_node *e, const char *value, bool absent)
{
    // An absent key passes only when no entry was found, whatever value holds.
    if (absent)
        return e == nullptr;
    size_t len = strlen(value);
    // Lengths are compared first, so a stored value that merely starts with value does not match.
    return e != nullptr && e->value_len == len && memcmp(rbtree_value(e), value, len) == 0;
}

/* " -> FAIL (reason)\n" for a check that did not pass. */
static void print_failure(const rbtree_node *e, const char *value, bool absent,
                          const char *not_found)
{
    printf(" -> FAIL");
    if (e == nullptr) {
        printf(" (%s)\n", not_found);
        return;
    }
    int len = (int)e->value_len;
    if (absent) {
        char when[32] = "";
        // expires is shown as local time. If the conversion fails, the TTL prints as an empty
        // string.
        time_t t = (time_t)e->expires;
        struct tm tm;
        if (localtime_r(&t, &tm) != nullptr)
            strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
        printf(" (expected that it is removed, but it has value \"%.*s\" and TTL \"%s\")\n", len,
               rbtree_value(e), when);
    } else {
        printf(" (expected value \"%s\", got \"%.*s\")\n", value, len, rbtree_value(e));
    }
}

static int verdict(bool passed)
{
    printf(passed ? "\n* Test finished successfully.\n" : "\n* Test finished with errors.\n");
    return passed ? 0 : -1;
}

/* The entry of the longest stored prefix holding address; read lock held. */
static const rbtree_node *find_address(void *paddr, bool v6, u128 address)
{
    // The IPv6 trie takes the low 64 bits first, then the high 64 bits. LPCTRIE_NONE means no
    // stored prefix holds the address.
    uint64_t off = v6 ? lpctrie128_find(paddr, lpctrie128_root(paddr), (uint64_t)address,
                                        (uint64_t)(address >> 64))
                      : lpctrie32_find(paddr, lpctrie32_root(paddr), (uint32_t)address);
    return off == LPCTRIE_NONE ? nullptr : static_cast<const rbtree_node *>(_lfof_(paddr, off));
}

/* One address in the segment; true when the check passed. */
static bool check_address(void *paddr, const subnet_walk *w, const test_progress *tp, u128 i,
                          const char *value, bool absent)
{
    static const char name[] = "test_subnet";
    u128 address = subnet_walk_address(w, i);
    bool final = i == tp->last;
    char text[INET6_ADDRSTRLEN];
    // A failed lock still prints the address's line, so the failure shows at its place in the
    // walk.
    if (rwlock_rlock(paddr) != 0) {
        log_msg(L_ERROR, "%s: could not get read lock", name);
        progress_print(&check_last_print, progress_percent(i, tp->last), tp->width,
                       subnet_address_text(w->v6, address, text));
        printf(" -> FAIL (could not get read lock)\n");
        return false;
    }
    const rbtree_node *e = find_address(paddr, w->v6, address);
    bool passed = entry_matches(e, value, absent);
    // Passed checks print only when due or final, while every failure prints.
    if (!passed || final || progress_due(&check_last_print)) {
        progress_print(&check_last_print, progress_percent(i, tp->last), tp->width,
                       subnet_address_text(w->v6, address, text));
        if (passed)
            progress_pass(final);
        else
            print_failure(e, value, absent, "not found in LPC trie");
    }
    // print_failure reads e's value and expiry inside the segment, so the unlock has to follow it.
    if (rwlock_unlock(paddr) != 0)
        log_msg(L_WARN, "%s: could not remove read lock", name);
    return passed;
}

static void announce_walk(const subnet_walk *w, uint64_t count, bool http)
{
    const char *family = w->v6 ? "IPv6" : "IPv4";
    if (w->random)
        printf("* Performing %s test (%llu addresses)\n", family, (unsigned long long)count);
    else
        printf("* Performing %s test (all subnet)\n", family);
    if (http)
        printf("* Preparing HTTP requests...\n\n");
}

/* Every address through the proxy; the loop thread judges the answers. */
static void probe_subnet(const subnet_walk *w, test_progress *tp, const char *url,
                         const char *resolve, long expected)
{
    // At most PROBE_IN_FLIGHT requests are queued or running. async_curl_request blocks this
    // thread while every slot is taken, and a slot comes back after on_curl_done has run.
    async_curl *ac = async_curl_create(on_curl_done, tp, PROBE_IN_FLIGHT);
    pthread_t loop_thread;
    int rc = pthread_create(&loop_thread, nullptr, run_curl_loop, ac);
    SHM_BUG_ON(rc != 0, "./direct_check");

    // Kept apart and added only after the join, because on_curl_done updates tp->failures on the
    // loop thread in the meantime.
    u128 unqueued = 0;
    char text[INET6_ADDRSTRLEN];
    for (u128 i = 0;; i++) {
        // on_curl_done sets stop on the loop thread after a failure under -q. Requests already
        // queued still finish but are not judged.
        if (tp->stop.load(std::memory_order_relaxed))
            break;
        subnet_address_text(w->v6, subnet_walk_address(w, i), text);
        CURL *easy = prepare_curl_request(text, url, resolve, expected);
        // A refused or unqueued address counts as a failure, and the walk goes on.
        if (easy == nullptr || async_curl_request(ac, easy) != 0) {
            log_msg(L_ERROR, "Could not queue the request for %s", text);
            if (easy != nullptr)
                cleanup_curl_request(easy);
            unqueued++;
        }
        // Ending on i == last rather than testing i <= last means a last index at the largest u128
        // value cannot make i wrap around.
        if (i == tp->last)
            break;
    }
    /* Without its end mark the loop would wait for requests forever. */
    int stopped = async_curl_stop(ac);
    SHM_BUG_ON(stopped != 0, "./direct_check");
    // Joined only after the end mark, so ev_run has returned before async_curl_delete frees the
    // client.
    pthread_join(loop_thread, nullptr);
    async_curl_delete(ac);
    tp->failures += unqueued;
}

int test_subnet(void *paddr, const char *key, const char *value, bool absent, const char *url,
                uint64_t count, const char *resolve, bool quit_on_error)
{
    shm_cidr cidr;
    if (str_to_cidr(key, strlen(key), &cidr) == -1) {
        log_msg(L_ERROR, "Error parsing IP address \"%s\"\n", key);
        return -1;
    }
    rand_seed_now();
    subnet_walk w = subnet_walk_plan(&cidr, count);
    test_progress tp;
    tp.last = w.last;
    tp.quit_on_error = quit_on_error;
    tp.width = w.v6 ? PROGRESS_WIDTH_V6 : PROGRESS_WIDTH_V4;
    announce_walk(&w, count, url != nullptr);

    if (url != nullptr) {
        // One expected status serves the whole network, since every address shares the same value
        // and absent flag.
        probe_subnet(&w, &tp, url, resolve, probe_expected_status(value, absent));
    } else {
        for (u128 i = 0;; i++) {
            // Under -q the first failed address ends the walk. Otherwise every index up to last is
            // checked.
            if (!check_address(paddr, &w, &tp, i, value, absent)) {
                tp.failures++;
                if (quit_on_error)
                    break;
            }
            if (i == tp.last)
                break;
        }
    }
    return verdict(tp.failures == 0);
}

/* The key through the proxy, one blocking request; true when it passed. */
static bool probe_string(const char *key, const char *value, bool absent, const char *url,
                         const char *resolve)
{
    if (!probe_address_fits(key)) {
        // Width 1 leaves the key unpadded, and the refusal is printed without any request being
        // made.
        printf("\r[%3d%%] %*s -> FAIL (the key has %zu characters, the X-Forwarded-For header "
               "holds at most %zu)\n",
               100, 1, key, strlen(key), PROBE_ADDRESS_MAX);
        return false;
    }
    long expected = probe_expected_status(value, absent);
    CURL *easy = prepare_curl_request(key, url, resolve, expected);
    // One blocking transfer on this thread, so no loop thread is needed.
    CURLcode result = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    printf("\r[%3d%%] %*s", 100, 1, key);
    // Status 0 means no answer arrived, and the libcurl error text then gives the reason.
    bool passed = status == expected;
    if (passed)
        putchar('\n');
    else if (status != 0)
        printf(" -> FAIL (got code %ld, expected %ld)\n", status, expected);
    else
        printf(" -> FAIL (%s)\n", curl_easy_strerror(result));
    cleanup_curl_request(easy);
    return passed;
}

/* The key in the key tree; true when it passed. */
static bool check_string(void *paddr, const char *key, const char *value, bool absent)
{
    static const char name[] = "test_string";
    if (rwlock_rlock(paddr) != 0) {
        log_msg(L_ERROR, "%s: could not get read lock", name);
        printf("\r[%3d%%] %*s -> FAIL (could not get read lock)\n", 100, 1, key);
        return false;
    }
    // String keys are looked up in the key tree with their full length.
    const rbtree_node *e = rbtree_get(paddr, dict_tree(paddr), key, strlen(key));
    bool passed = entry_matches(e, value, absent);
    printf("\r[%3d%%] %*s", 100, 1, key);
    if (passed)
        putchar('\n');
    else
        print_failure(e, value, absent, "not found in RB tree");
    if (rwlock_unlock(paddr) != 0)
        log_msg(L_WARN, "%s: could not remove read lock", name);
    return passed;
}

int test_string(void *paddr, const char *key, const char *value, bool absent, const char *url,
                const char *resolve)
{
    // With -w the key is only probed through the proxy, and the segment is not read.
    bool passed = url != nullptr ? probe_string(key, value, absent, url, resolve)
                                 : check_string(paddr, key, value, absent);
    return verdict(passed);
}
