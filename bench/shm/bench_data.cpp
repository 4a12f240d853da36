/*
 * The data file against libyaml itself, in one run, over 1 million
 * entries (half string keys, half IPv4/IPv6 addresses and networks):
 *  - rbtree_dump (walk under the read lock, emit, fsync, rename) against a
 *    bare libyaml emit of the same events from an in-memory array;
 *  - load_data (parse, one write lock and one tree/trie store per entry)
 *    against a bare libyaml parse of the same file.
 * The bare libyaml times are the floor for this format; the target is at
 * most 1.5x each (ratio >= 0.67). Files go to /dev/shm when it exists, so
 * the disk does not dominate the comparison. Each iteration is timed by
 * the thread's CPU time (manual time), so other load on a shared host
 * does not enter the ratios as waiting time.
 *
 * Also reported: entries per second and segment bytes per entry (pages in
 * use after the load, divided by the number of entries).
 */
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "shm_data.h"
#include "shm_dict.h"
#include "shm_fixture.h"
#include "shm_init.h"
#include "shm_walk.h"

namespace {

constexpr int ENTRIES = 1000000;
constexpr uint64_t SEGMENT_SIZE = 1ULL << 30;

struct plain_entry {
    std::string key, value;
    uint64_t expires;
    bool is_address;
};

std::string work_dir()
{
    struct stat st;
    return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
}

std::string address_key(std::mt19937_64 &rng, int i)
{
    char buf[64];
    unsigned a = (unsigned)(i >> 16) & 0xFF, b = (unsigned)(i >> 8) & 0xFF, c = (unsigned)i & 0xFF;
    switch (i % 4) {
    case 0:
        snprintf(buf, sizeof(buf), "10.%u.%u.%u", a, b, c);
        break;
    case 1:
        snprintf(buf, sizeof(buf), "172.%u.%u.0/24", a + 16, b ^ c);
        break;
    case 2:
        snprintf(buf, sizeof(buf), "2001:db8:%x:%x::%x", (unsigned)(rng() & 0xFFFF), a, b * 256 + c);
        break;
    default:
        snprintf(buf, sizeof(buf), "2001:db8:%x:%x::/64", a * 256 + b, c);
        break;
    }
    return buf;
}

/* The dictionary, the dump of it, and the same entries as plain records. */
struct dataset {
    std::vector<plain_entry> entries;
    std::string dir = work_dir();
    std::string dump_path = dir + "/bench_data_dump.yaml";
    std::string emit_path = dir + "/bench_data_emit.yaml";
    private_segment seg{SEGMENT_SIZE};
    uint64_t seg_bytes_per_entry = 0;

    dataset()
    {
        init_memory(seg.base(), SEGMENT_SIZE, false);
        std::mt19937_64 rng(42);
        const char *values[] = {"blacklisted", "whitelisted", "captcha", "rate-limit 10/s"};
        int stored = 0;
        for (int i = 0; stored < ENTRIES; i++) {
            bool addr = i % 2 == 1;
            std::string key = addr ? address_key(rng, i / 2)
                                   : "user-" + std::to_string(rng() % 100000000) + "-" +
                                         std::to_string(i);
            std::string value = values[rng() % 4];
            uint64_t expires = rng() % 4 == 0 ? 4000000000u + rng() % 1000000 : 0;
            int64_t rc = addr ? add_ipaddr(seg.base(), key.data(), key.size(), value.data(),
                                           value.size(), expires)
                              : add_key(seg.base(), key.data(), key.size(), value.data(),
                                        value.size(), expires);
            if (rc == 0)
                stored++;
        }
        /* plain records in tree order: the peer emits exactly our file */
        tree_holder *h = dict_tree(seg.base());
        rbtree_inorder(seg.base(), h, h->root_off, [&](rbtree_node *n) {
            entries.push_back({std::string(rbtree_key(n), n->key_len),
                               std::string(rbtree_value(n), n->value_len), n->expires,
                               n->is_address != 0});
        });
        rbtree_dump(seg.base(), dump_path.c_str());
    }
    ~dataset()
    {
        unlink(dump_path.c_str());
        unlink(emit_path.c_str());
    }
};

double thread_cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Times one iteration body by the thread's CPU time. */
template <typename F>
void timed(benchmark::State &state, F body)
{
    double t0 = thread_cpu_seconds();
    body();
    state.SetIterationTime(thread_cpu_seconds() - t0);
}

dataset &data()
{
    static dataset d;
    return d;
}

void BM_rbtree_dump(benchmark::State &state)
{
    dataset &d = data();
    for (auto _ : state) {
        int64_t n = 0;
        timed(state, [&] { n = rbtree_dump(d.seg.base(), d.dump_path.c_str()); });
        if (n != ENTRIES)
            state.SkipWithError("dump failed");
    }
    state.SetItemsProcessed(state.iterations() * ENTRIES);
}

yaml_char_t *ychars(const char *s) { return (yaml_char_t *)s; }

void scalar(yaml_emitter_t *em, const char *tag, const char *text, size_t len)
{
    yaml_event_t ev;
    yaml_scalar_event_initialize(&ev, nullptr, ychars(tag), ychars(text), (int)len, 1, 0,
                                 YAML_PLAIN_SCALAR_STYLE);
    yaml_emitter_emit(em, &ev);
}

/* The peer: the same events and bytes as a dump, from plain records. */
void emit_plain(const dataset &d)
{
    static const char str[] = "tag:yaml.org,2002:str", map[] = "tag:yaml.org,2002:map";
    FILE *fp = fopen(d.emit_path.c_str(), "w");
    fputs("# This file is generated automatically by stowd\n# Mon, 14 Dec 2020 14:22:05 +0100\n",
          fp);
    yaml_emitter_t em;
    yaml_event_t ev;
    yaml_emitter_initialize(&em);
    yaml_emitter_set_output_file(&em, fp);
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    yaml_emitter_emit(&em, &ev);
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 0);
    yaml_emitter_emit(&em, &ev);
    yaml_mapping_start_event_initialize(&ev, nullptr, ychars(map), 1, YAML_ANY_MAPPING_STYLE);
    yaml_emitter_emit(&em, &ev);
    char expires[24];
    for (const plain_entry &e : d.entries) {
        scalar(&em, str, e.key.data(), e.key.size());
        yaml_mapping_start_event_initialize(&ev, nullptr, ychars(map), 1, YAML_ANY_MAPPING_STYLE);
        yaml_emitter_emit(&em, &ev);
        scalar(&em, str, "value", 5);
        scalar(&em, str, e.value.data(), e.value.size());
        scalar(&em, str, "expires", 7);
        int n = snprintf(expires, sizeof(expires), "%ld", (long)e.expires);
        scalar(&em, "tag:yaml.org,2002:int", expires, (size_t)n);
        scalar(&em, str, "is_address", 10);
        scalar(&em, "tag:yaml.org,2002:bool", e.is_address ? "true" : "false",
               e.is_address ? 4 : 5);
        yaml_mapping_end_event_initialize(&ev);
        yaml_emitter_emit(&em, &ev);
    }
    yaml_mapping_end_event_initialize(&ev);
    yaml_emitter_emit(&em, &ev);
    yaml_document_end_event_initialize(&ev, 0);
    yaml_emitter_emit(&em, &ev);
    yaml_stream_end_event_initialize(&ev);
    yaml_emitter_emit(&em, &ev);
    yaml_emitter_delete(&em);
    fclose(fp);
}

void BM_libyaml_emit(benchmark::State &state)
{
    dataset &d = data();
    for (auto _ : state)
        timed(state, [&] { emit_plain(d); });
    state.SetItemsProcessed(state.iterations() * ENTRIES);
}

void BM_load_data(benchmark::State &state)
{
    dataset &d = data();
    private_segment target(SEGMENT_SIZE);
    for (auto _ : state) {
        state.PauseTiming();
        init_memory(target.base(), SEGMENT_SIZE, false);
        state.ResumeTiming();
        int64_t n = 0;
        timed(state, [&] { n = load_data(target.base(), d.dump_path.c_str()); });
        if (n != ENTRIES)
            state.SkipWithError("load failed");
    }
    shm_header *h = target.hdr();
    uint64_t pages_used = ((h->seg_size - h->data_off) >> page_shift) - h->free_page_count;
    state.counters["seg_bytes_per_entry"] = (double)(pages_used * page_size) / ENTRIES;
    state.SetItemsProcessed(state.iterations() * ENTRIES);
}

/* The peer: every event of the file pulled and released; false on error. */
bool parse_bare(const std::string &path)
{
    FILE *fp = fopen(path.c_str(), "r");
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_file(&parser, fp);
    bool ok = true;
    size_t events = 0;
    for (bool done = false; !done;) {
        yaml_event_t ev;
        if (!yaml_parser_parse(&parser, &ev)) {
            ok = false;
            break;
        }
        done = ev.type == YAML_STREAM_END_EVENT;
        events++;
        yaml_event_delete(&ev);
    }
    benchmark::DoNotOptimize(events);
    yaml_parser_delete(&parser);
    fclose(fp);
    return ok;
}

void BM_libyaml_parse(benchmark::State &state)
{
    dataset &d = data();
    for (auto _ : state) {
        bool ok = true;
        timed(state, [&] { ok = parse_bare(d.dump_path); });
        if (!ok)
            state.SkipWithError("parse failed");
    }
    state.SetItemsProcessed(state.iterations() * ENTRIES);
}

BENCHMARK(BM_rbtree_dump)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_libyaml_emit)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_load_data)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_libyaml_parse)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char **argv)
{
    shm_test_process_init();
    data();   /* build the dictionary and its file before any timing */
    const std::string suffix = "/iterations:5/manual_time";
    return bench_main_with_ratios(
        argc, argv,
        {{"BM_rbtree_dump" + suffix, "BM_libyaml_emit" + suffix},
         {"BM_load_data" + suffix, "BM_libyaml_parse" + suffix}});
}
