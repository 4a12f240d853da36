/*
 * Control client: one batch of one request to the daemon's socket.
 *
 * A connection carries frames of a two-byte big-endian length and an
 * encoded message. The client writes one SendInfo frame, half-closes so
 * the daemon sees the end of the batch, then reads RecvInfo frames until
 * the daemon closes and prints each one. The answer is read in 1024-byte
 * blocks and reassembled by answer_framer independently of block
 * boundaries; a frame body is bounded by the 1024-byte frame buffer.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg.pb-c.h"

constexpr size_t CONTROL_BLOCK_SIZE = 1024;
constexpr size_t CONTROL_FRAME_MAX = 1024;

/*
 * Fills *msg (already initialised) for the request the arguments name:
 * key and value give SET (ADD without write), key alone DEL, neither
 * CLEAR. expires is now + lifetime (0 for a lifetime of 0) and is sent
 * with every SET or ADD. key and value must outlive *msg.
 */
void control_request_fill(SharedDict__SendInfo *msg, const char *key, const char *value,
                          uint64_t lifetime, bool is_address, bool write, bool clear);

/*
 * Sends the request and prints the answer. 0 when the request was sent
 * and the answer read to its end, -1 after a line on standard error.
 */
int send_message(const char *socket_path, const char *key, const char *value, uint64_t lifetime,
                 bool is_address, bool write, bool clear);

/* Reassembly of answer frames from a byte stream cut anywhere. */
typedef void (*answer_frame_fn)(const uint8_t *body, size_t len, void *ctx);

struct answer_framer {
    uint8_t body[CONTROL_FRAME_MAX];
    size_t length = 0;       /* body length of the frame in progress */
    size_t have = 0;         /* body bytes seen so far */
    int length_bytes = 0;    /* length bytes seen so far (0, 1 or 2) */
    bool oversized = false;  /* body longer than the buffer: dropped */
};

/*
 * Feeds n stream bytes; calls fn for each frame completed. A frame longer
 * than CONTROL_FRAME_MAX is consumed and dropped with a line on standard
 * error. Bytes of an unfinished frame stay in the framer.
 */
void answer_framer_feed(answer_framer *f, const uint8_t *bytes, size_t n, answer_frame_fn fn,
                        void *ctx);

/* Decodes one answer frame body and prints it; a body that does not
 * decode gets a line on standard error. */
void answer_print(const uint8_t *body, size_t len);
