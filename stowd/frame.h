/*
 * Framing of the daemon's socket: every message is a two-byte big-endian
 * length L followed by L bytes of an encoded protobuf message.
 *
 * The reader pulls the stream in blocks of FRAME_BLOCK bytes (each read in
 * full unless the input ends) and hands out the frames of a block in order
 * once the block is in. A frame may straddle two blocks: its body, or its
 * two length bytes (the high byte is carried over). Lengths above
 * FRAME_MAX are dropped, two bytes only, and parsing resumes right behind
 * them. An incomplete frame at end of input is dropped silently.
 * Invariant: body_pending implies high < 0 and body_have < body_len.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg.pb-c.h"

constexpr size_t FRAME_BLOCK = 2048;
constexpr size_t FRAME_MAX = 2048;
constexpr size_t FRAME_HEADER = 2;

struct frame_reader {
    int fd;
    bool last_block;     /* the block in hand ended the input */
    size_t n;            /* bytes in block */
    size_t pos;          /* parse position in block */
    int high;            /* carried high length byte, or -1 */
    bool body_pending;   /* a body continues in the next block */
    size_t body_len;
    size_t body_have;
    uint8_t block[FRAME_BLOCK];
    uint8_t frame[FRAME_MAX];
};

void frame_reader_init(frame_reader *r, int fd);
/* 1 with the next complete body in *body (valid until the next call), or 0
 * at end of input or after a read error. */
int frame_next(frame_reader *r, const uint8_t **body, size_t *len);

/* Frames and writes one answer; 0, or -1 after logging a short write. */
int frame_write_answer(int fd, const SharedDict__RecvInfo *answer);
