/*
 * Probe rate against wrk, and the direct check of a /12.
 *
 * One segment laid out here holds 10.0.0.0/12 = "blacklisted"; the
 * stand-in proxy reads it. wrk sends the same forwarded-address request
 * over 100 connections for a few seconds; stowprobe probes every address
 * of 10.0.0.0/16 (65,536 requests, at most 100 in flight). Both hit the
 * same stand-in in the same run, taking turns for a few rounds so that
 * both see the same machine load; the best round of each is compared, and
 * the ratio is stowprobe's requests per second over wrk's (target: at
 * least 0.5). Then stowprobe checks every address of the /12 directly in
 * the segment (1,048,576 lookups).
 *
 *   bench_probe [rounds]
 *   bench_probe --hold    set up, print the probe's command line, and wait
 *                         for a line on standard input (for profiling)
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>

#include "harness.h"

using namespace probe_test;

static double seconds_of(const std::function<run_result()> &run, run_result *out)
{
    auto t0 = std::chrono::steady_clock::now();
    *out = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

static double wrk_rate(const std::string &url, int seconds)
{
    run_result r = run_program({WRK_PATH, "-t2", "-c100", "-d" + std::to_string(seconds) + "s",
                                "-H", "X-Forwarded-For: 10.0.1.2", url});
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) {
        fprintf(stderr, "wrk failed (%d): %s%s\n", r.status, r.out.c_str(), r.err.c_str());
        return 0;
    }
    printf("%.0f requests/s\n", std::stod(m[1]));
    return std::stod(m[1]);
}

int main(int argc, char **argv)
{
    bool hold = argc > 1 && strcmp(argv[1], "--hold") == 0;
    int rounds = argc > 1 && !hold ? atoi(argv[1]) : 3;
    const int wrk_seconds = 4;
    segment_dictionary dict;
    if (!dict.ok() || !dict.set("10.0.0.0/12", "blacklisted", true, 0)) {
        fprintf(stderr, "cannot lay out the segment\n");
        return 1;
    }
    proxy_standin proxy(PROXY_PATH, dict);
    if (!proxy.ok()) {
        fprintf(stderr, "cannot start the stand-in proxy\n");
        return 1;
    }
    std::vector<std::string> base{STOWPROBE_PATH, "-d", dict.data_path(), "-s",
                                  dict.socket_path(), "-S", std::to_string(SEGMENT_SIZE), "-A",
                                  "-v", "blacklisted"};

    if (hold) {
        for (const std::string &a : base)
            printf("%s ", a.c_str());
        printf("-k 10.0.0.0/16 -w %s\n", proxy.url().c_str());
        fflush(stdout);
        getchar();
        return 0;
    }

    std::vector<std::string> http = base;
    http.insert(http.end(), {"-k", "10.0.0.0/16", "-w", proxy.url()});
    double wrk = 0, probe = 0;
    run_result r;
    for (int round = 1; round <= rounds; round++) {
        printf("== round %d: wrk, 100 connections, %d s, through the stand-in proxy\n", round,
               wrk_seconds);
        wrk = std::max(wrk, wrk_rate(proxy.url(), wrk_seconds));

        printf("== round %d: stowprobe -w, 10.0.0.0/16 (65536 requests, 100 in flight)\n", round);
        double t = seconds_of([&] { return run_program(http); }, &r);
        if (r.status != 0) {
            fprintf(stderr, "stowprobe failed (%d): %s\n", r.status, r.err.c_str());
            return 1;
        }
        printf("%.3f s, %.0f requests/s\n\n", t, 65536 / t);
        probe = std::max(probe, 65536 / t);
    }

    printf("== stowprobe direct check, 10.0.0.0/12 (1048576 lookups)\n");
    std::vector<std::string> direct = base;
    direct.insert(direct.end(), {"-k", "10.0.0.0/12"});
    double td = seconds_of([&] { return run_program(direct); }, &r);
    if (r.status != 0) {
        fprintf(stderr, "direct check failed (%d): %s\n", r.status, r.err.c_str());
        return 1;
    }
    printf("%.3f s, %.0f lookups/s\n", td, 1048576 / td);

    printf("\nratios (ours / peer, best of %d rounds each; target >= 0.5)\n", rounds);
    printf("  stowprobe -w requests/s vs wrk -c100 requests/s: %.0f / %.0f = %.2fx\n", probe, wrk,
           wrk > 0 ? probe / wrk : 0.0);
    return 0;
}
