/*
 * HTTP probe requests (see curl_request.h).
 */
#include "curl_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "progress.h"
#include "shm_log.h"

static const char unit[] = "./curl_request";

/* Only the preparing thread writes it; libcurl copies the header text. */
static char header_buffer[PROBE_HEADER_SIZE] = "X-Forwarded-For: ";

/* The probe's own last progress line, apart from the direct checks'. */
static struct timeval probe_last_print;

long probe_expected_status(const char *value, bool absent)
{
    // The ternary binds loosest, so the test is (!absent && value is "blacklisted"). A present
    // blacklisted entry expects 403. An absent key or any other value expects 200; value
    // "blacklisted" with absent true gives 200.
    return !absent && strcmp(value, "blacklisted") == 0 ? PROBE_STATUS_BLOCKED
                                                         : PROBE_STATUS_ALLOWED;
}

bool probe_address_fits(const char *address)
{
    // strnlen stops after 47 bytes, so an overlong text is not scanned to its end: 46 characters
    // give 46 and fit, anything longer gives 47 and does not.
    return strnlen(address, PROBE_ADDRESS_MAX + 1) <= PROBE_ADDRESS_MAX;
}

// Reporting every byte as taken keeps libcurl from treating the body as a write error and aborting
// the transfer.
size_t dummy_write_function(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

CURL *prepare_curl_request(const char *address, const char *url, const char *resolve,
                           long expected)
{
    if (!probe_address_fits(address))
        return nullptr;
    CURL *easy = curl_easy_init();
    SHM_BUG_ON(easy == nullptr, unit);
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, dummy_write_function);
    /* The process ignores SIGPIPE once (main); without this libcurl would
     * swap the handler in and out around every call, nine system calls
     * per request. */
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);

    curl_request_data *rd = static_cast<curl_request_data *>(calloc(1, sizeof(*rd)));
    SHM_BUG_ON(rd == nullptr, unit);
    if (resolve != nullptr) {
        rd->resolve = curl_slist_append(nullptr, resolve);
        SHM_BUG_ON(rd->resolve == nullptr, unit);
        curl_easy_setopt(easy, CURLOPT_RESOLVE, rd->resolve);
    }
    // Only the address part is rewritten and the prefix stays. curl_slist_append below copies the
    // text, so the next call may overwrite this buffer.
    strcpy(header_buffer + PROBE_HEADER_PREFIX_LEN, address);
    rd->headers = curl_slist_append(nullptr, header_buffer);
    SHM_BUG_ON(rd->headers == nullptr, unit);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, rd->headers);
    // This points into the list's own copy, so on_curl_done can read it until cleanup_curl_request
    // frees the list, whatever later requests write to header_buffer.
    rd->address = rd->headers->data + PROBE_HEADER_PREFIX_LEN;
    rd->expected = expected;
    // While the handle is in the multi handle, start_transfer swaps this pointer for its own
    // record, and check_multi_info restores it before on_curl_done reads it.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, rd);
    return easy;
}

void cleanup_curl_request(CURL *easy)
{
    curl_request_data *rd = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&rd));
    curl_easy_cleanup(easy);
    if (rd == nullptr)
        return;
    curl_slist_free_all(rd->headers);
    curl_slist_free_all(rd->resolve);
    free(rd);
}

void on_curl_done(CURLcode result, CURL *easy, void *data)
{
    test_progress *tp = static_cast<test_progress *>(data);
    long status = 0;
    curl_request_data *rd = nullptr;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&rd));
    // After a stop under -q, later answers are released without being counted or printed.
    if (tp->stop.load(std::memory_order_relaxed)) {
        cleanup_curl_request(easy);
        return;
    }

    // A transfer that got no answer leaves status 0, which matches neither 200 nor 403.
    bool failed = status != rd->expected;
    if (failed) {
        tp->failures++;
        if (tp->quit_on_error)
            tp->stop.store(true, std::memory_order_relaxed);
    }
    // n counts the answers before this one, so percentage and finality follow completion order,
    // not address order.
    u128 n = tp->done++;
    bool final = n == tp->last;
    if (failed || final || progress_due(&probe_last_print)) {
        progress_print(&probe_last_print, progress_percent(n, tp->last), tp->width, rd->address);
        if (!failed)
            progress_pass(final);
        else if (status != 0)
            printf(" -> FAIL (got code %ld, expected %ld)\n", status, rd->expected);
        else
            printf(" -> FAIL (%s)\n", curl_easy_strerror(result));
    }
    cleanup_curl_request(easy);
}
