/*
 * One HTTP probe request: a GET to the proxy on behalf of one address.
 *
 * The address travels in "X-Forwarded-For: <address>". The header is
 * built in one process-wide 64-byte buffer (17 bytes of prefix, 46 of
 * address, the terminator), used only by the thread that prepares
 * requests; libcurl copies it into the header list. A text longer than 46
 * characters does not fit and is refused. The request's private record
 * keeps its lists, the address (the copy inside the header list) and the
 * status the proxy is expected to answer.
 */
#pragma once

#include <curl/curl.h>
#include <sys/time.h>

#include "test_progress.h"

constexpr char PROBE_HEADER_PREFIX[] = "X-Forwarded-For: ";
constexpr size_t PROBE_HEADER_PREFIX_LEN = sizeof(PROBE_HEADER_PREFIX) - 1;
constexpr size_t PROBE_HEADER_SIZE = 64;
constexpr size_t PROBE_ADDRESS_MAX = PROBE_HEADER_SIZE - PROBE_HEADER_PREFIX_LEN - 1;
static_assert(PROBE_HEADER_PREFIX_LEN == 17 && PROBE_ADDRESS_MAX == 46);

constexpr long PROBE_STATUS_BLOCKED = 403;
constexpr long PROBE_STATUS_ALLOWED = 200;

struct curl_request_data {
    struct curl_slist *headers;
    struct curl_slist *resolve;  /* or nullptr */
    const char *address;         /* inside headers, behind the prefix */
    long expected;               /* status the proxy must answer */
};

/* 403 for a "blacklisted" entry that should be present, 200 otherwise. */
long probe_expected_status(const char *value, bool absent);

/* true when the text fits the forwarded-address header. */
bool probe_address_fits(const char *address);

/*
 * A ready GET request for address, or nullptr when the address text does
 * not fit the header. resolve may be nullptr.
 */
CURL *prepare_curl_request(const char *address, const char *url, const char *resolve,
                           long expected);

/* Releases the handle with its lists and private record. */
void cleanup_curl_request(CURL *easy);

/* The body sink: takes every block and keeps nothing. */
size_t dummy_write_function(char *ptr, size_t size, size_t nmemb, void *userdata);

/*
 * Judges one finished request against the run's test_progress (passed as
 * data), prints its progress or failure line and releases it. Runs on the
 * loop thread.
 */
void on_curl_done(CURLcode result, CURL *easy, void *data);
