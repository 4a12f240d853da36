/*
 * Request dispatch (see dispatch.h). Result codes of the dictionary
 * operations: 0 done, -4 nothing to do / nothing found (for SET: a new
 * entry was stored), -3 lock not obtained, anything else a failure that
 * the operation has logged already.
 */
#include "dispatch.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "frame.h"
#include "shm_data.h"
#include "shm_dict.h"
#include "shm_log.h"
#include "shm_rwlock.h"
#include "shm_walk.h"

namespace {

using action_t = SharedDict__SendInfo__Action;

// Matches none of 0, -4 and -3 in dispatch_request, so an unknown action is neither counted nor
// retried, and the batch answer still goes out.
constexpr int64_t RESULT_NONE = -2;   /* no result: counted nowhere */

// Word that opens the log lines of count_done and count_nothing_done: an IPADDR key type is logged
// as an address, every other type as a key.
const char *kind_word(const SharedDict__SendInfo *req)
{
    return req->ktype == SHARED_DICT__SEND_INFO__KEY_TYPE__IPADDR ? "Address" : "Key";
}

bool is_address(const SharedDict__SendInfo *req)
{
    return req->ktype == SHARED_DICT__SEND_INFO__KEY_TYPE__IPADDR;
}

// A request may leave key or value unset; these give length 0 and an empty text for logging
// instead of handing null on.
size_t text_len(const char *s) { return s ? strlen(s) : 0; }
const char *printable(const char *s) { return s ? s : ""; }

// LOAD empties the tree before reading the file, so the entries are replaced rather than merged. A
// request value names the file, else the configured data path is used. Both failures map to -1,
// which dispatch_request counts nowhere; a successful load counts as one affected request.
int64_t do_load(void *paddr, const char *value, const char *data_path)
{
    const char *path = value ? value : data_path;
    if (rbtree_purge(paddr) != 0)
        return -1;
    int64_t loaded = load_data(paddr, path);
    if (loaded < 0)
        return -1;
    log_msg(L_INFO, "Loaded %ld entries from %s", (long)loaded, path);
    return 0;
}

// Maps one request onto the dictionary operation for its action and key type, and hands the
// operation's code back unchanged. INFO and HASH touch nothing here: they only set flags in st and
// return -4, so they count as unaffected and their data is gathered once, at answer time.
int64_t run_action(void *paddr, const SharedDict__SendInfo *req, const char *data_path,
                   dispatch_state *st)
{
    const char *key = req->key, *value = req->value;
    size_t klen = text_len(key), vlen = text_len(value);
    uint64_t expires = req->expires;
    bool ip = is_address(req);
    switch (req->action) {
    case SHARED_DICT__SEND_INFO__ACTION__GET:
        return ip ? get_ipaddr(paddr, key, klen) : get_key(paddr, key, klen);
    case SHARED_DICT__SEND_INFO__ACTION__ADD:
        return ip ? add_ipaddr(paddr, key, klen, value, vlen, expires)
                  : add_key(paddr, key, klen, value, vlen, expires);
    case SHARED_DICT__SEND_INFO__ACTION__SET:
        return ip ? set_ipaddr(paddr, key, klen, value, vlen, expires)
                  : set_key(paddr, key, klen, value, vlen, expires);
    case SHARED_DICT__SEND_INFO__ACTION__DEL:
        return ip ? delete_ipaddr(paddr, key, klen) : delete_key(paddr, key, klen);
    case SHARED_DICT__SEND_INFO__ACTION__INFO:
        st->info_requested = true;
        return -4;
    case SHARED_DICT__SEND_INFO__ACTION__HASH:
        st->hash_requested = true;
        return -4;
    case SHARED_DICT__SEND_INFO__ACTION__CLEAR:
        return rbtree_purge(paddr);
    case SHARED_DICT__SEND_INFO__ACTION__LOAD:
        return do_load(paddr, value, data_path);
    case SHARED_DICT__SEND_INFO__ACTION__DUMP:
        return dump_tree(paddr, value, data_path);
    default:
        log_msg(L_ERROR, "Unknown action :%d", (int)req->action);
        return RESULT_NONE;
    }
}

// Counts a request whose operation returned 0. The table is indexed by the action number itself,
// and only GET through DEL are looked up, so CLEAR, LOAD and DUMP are counted without a log line.
void count_done(const SharedDict__SendInfo *req, dispatch_state *st)
{
    static const char *const done_text[] = {
        nullptr,
        "%s %s successfully found",
        "%s %s successfully added",
        "%s %s successfully updated",
        "%s %s successfully deleted",
    };
    st->affected_count++;
    if (req->action >= SHARED_DICT__SEND_INFO__ACTION__GET &&
        req->action <= SHARED_DICT__SEND_INFO__ACTION__DEL)
        log_msg(L_INFO, done_text[req->action], kind_word(req), printable(req->key));
}

// Handles -4. For SET it means a new entry was stored, so it is logged as added and counted as
// affected. GET and DEL of a missing key, and every other action (ADD of a present key, INFO,
// HASH), fall through to unaffected.
void count_nothing_done(const SharedDict__SendInfo *req, dispatch_state *st)
{
    const char *kind = kind_word(req), *key = printable(req->key);
    switch (req->action) {
    case SHARED_DICT__SEND_INFO__ACTION__SET:
        log_msg(L_INFO, "%s %s successfully added", kind, key);
        st->affected_count++;
        return;
    case SHARED_DICT__SEND_INFO__ACTION__DEL:
        log_msg(L_INFO, "Missing %s %s was not deleted but it is OK", kind, key);
        break;
    case SHARED_DICT__SEND_INFO__ACTION__GET:
        log_msg(L_INFO, "%s %s is missing", kind, key);
        break;
    default:
        break;
    }
    st->unaffected_count++;
}

/* Statistics for the answer; false when the lock stayed out of reach. */
bool gather_stats(void *paddr, slab_stats *stats)
{
    // Any result but -3 is used as it is. Only a lock failure forces the locks free, and then the
    // single repeat must return 0.
    if (get_stat(paddr, stats) != -3)
        return true;
    log_msg(L_WARN, "Forcibly removing all locks and repeating");
    force_unlock(paddr);
    return get_stat(paddr, stats) == 0;
}

void gather_hash(void *paddr, char out[SHM_HASHSUM_LEN + 1])
{
    // Same pattern for the hash; if the repeat fails too, the buffer is zeroed, so the answer
    // carries an empty hash text rather than leftovers.
    if (rbtree_get_hashsum(paddr, out) != -3)
        return;
    log_msg(L_WARN, "Forcibly removing all locks and repeating");
    force_unlock(paddr);
    if (rbtree_get_hashsum(paddr, out) != 0)
        memset(out, 0, SHM_HASHSUM_LEN + 1);
}

}  // namespace

void dispatch_request(void *paddr, const SharedDict__SendInfo *req, const char *data_path,
                      dispatch_state *st)
{
    // Loops at most twice. A -3 repeats the request only while forced_unlock_done is false, and
    // that flag lives in st, so each connection gets one forced unlock over its whole batch. Codes
    // other than 0, -4 and -3 end the request uncounted.
    for (;;) {
        int64_t rc = run_action(paddr, req, data_path, st);
        if (rc == 0) {
            count_done(req, st);
        } else if (rc == -4) {
            count_nothing_done(req, st);
        } else if (rc == -3) {
            if (!st->forced_unlock_done) {
                log_msg(L_WARN, "Forcibly removing all locks and repeating");
                st->forced_unlock_done = true;
                force_unlock(paddr);
                continue;
            }
            log_msg(L_WARN, "Could not forcibly remove a lock. Gave up.");
        }
        return;
    }
}

void send_answer(int conn, void *paddr, const dispatch_state *st)
{
    SharedDict__RecvInfo answer = SHARED_DICT__RECV_INFO__INIT;
    SharedDict__InfoData info = SHARED_DICT__INFO_DATA__INIT;
    char message[40];
    char hashsum[SHM_HASHSUM_LEN + 1] = {};

    answer.success = 0;
    // success becomes 1 once any request of the batch ended without failure. Example: two SETs
    // done and one GET missing give affected 2, unaffected 1, success 1 and the message "2
    // affected entries". A batch of only failures leaves success 0 and no message.
    if (st->affected_count != 0 || st->unaffected_count != 0) {
        answer.success = 1;
        snprintf(message, sizeof(message), "%u affected entries", (uint32_t)st->affected_count);
        answer.message = message;
    }
    if (st->info_requested) {
        slab_stats stats = {};
        // Statistics are attached only when gathered; otherwise info stays unset and the answer
        // carries no statistics.
        if (gather_stats(paddr, &stats)) {
            info.bytes_total = (int64_t)stats.bytes_total;
            info.pages_total = (int64_t)stats.pages_total;
            info.pages_free = (int64_t)stats.pages_free;
            info.bytes_alloc = (int64_t)stats.bytes_alloc;
            info.bytes_used = (int64_t)stats.bytes_used;
            answer.info = &info;
        }
    }
    if (st->hash_requested) {
        gather_hash(paddr, hashsum);
        // Attached whenever HASH was asked, whether gather_hash filled it or zeroed it.
        answer.hashsum = hashsum;
    }
    frame_write_answer(conn, &answer);
}

void handle_request(int conn, void *paddr, const char *data_path)
{
    frame_reader reader;
    frame_reader_init(&reader, conn);
    dispatch_state st = {};
    const uint8_t *body;
    size_t len;
    // The body pointer stays valid only until the next frame_next call, so each request is
    // unpacked and freed before the loop reads on.
    while (frame_next(&reader, &body, &len) == 1) {
        SharedDict__SendInfo *req = shared_dict__send_info__unpack(nullptr, len, body);
        if (req == nullptr) {
            log_msg(L_ERROR, "Could not process message. Skipped");
            // An undecodable frame ends reading: later frames of the connection are not applied,
            // but the answer below still reports what was done so far.
            break;
        }
        dispatch_request(paddr, req, data_path, &st);
        shared_dict__send_info__free_unpacked(req, nullptr);
    }
    // One answer per connection, written after the last frame; the connection is closed here
    // whether or not the write succeeded.
    send_answer(conn, paddr, &st);
    close(conn);
}
