/*
 * The record of one test run: how far it got and how it fares.
 *
 * last is the index of the last address to test (the number of addresses
 * minus 1), done the number of HTTP requests judged so far, failures the
 * number of failed checks; all three are 128-bit because an IPv6 network
 * can hold more than 2^64 addresses. In HTTP mode only the loop thread
 * writes done, failures and stop; the producing thread reads stop before
 * queueing each request (hence atomic) and reads failures only after it
 * has joined the loop thread.
 */
#pragma once

#include <atomic>

using u128 = unsigned __int128;

/* Address column widths: the longest IPv4 text plus room, and INET6_ADDRSTRLEN. */
constexpr int PROGRESS_WIDTH_V4 = 16;
constexpr int PROGRESS_WIDTH_V6 = 46;

struct test_progress {
    u128 done = 0;
    u128 last = 0;
    u128 failures = 0;
    std::atomic<bool> stop{false};
    bool quit_on_error = false;
    int width = PROGRESS_WIDTH_V4;
};
