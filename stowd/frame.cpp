/*
 * Frame reader and answer writer (see frame.h).
 */
#include "frame.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shm_log.h"
#include "shm_util.h"
#include "signals.h"

void frame_reader_init(frame_reader *r, int fd)
{
    r->fd = fd;
    r->last_block = false;
    r->n = r->pos = 0;
    // -1 means no length byte is carried over from a previous block.
    r->high = -1;
    r->body_pending = false;
    r->body_len = r->body_have = 0;
}

/* Reads the next block; false at end of input or on a read error. */
static bool read_block(frame_reader *r)
{
    if (r->last_block)
        return false;
    // A read shorter than a block, or none at all, marks the last block, so once it is used up the
    // next call reports end of input without reading again.
    ssize_t got = shm_readn(r->fd, r->block, FRAME_BLOCK);
    if (got <= 0) {
        r->last_block = true;
        return false;
    }
    r->n = (size_t)got;
    r->pos = 0;
    r->last_block = r->n < FRAME_BLOCK;
    return true;
}

int frame_next(frame_reader *r, const uint8_t **body, size_t *len)
{
    for (;;) {
        // A new block is read only when the current one is used up; a pending body then continues
        // from the new block's first byte.
        if (r->pos == r->n) {
            if (!read_block(r))
                return 0;
            if (r->body_pending) {
                size_t take = r->body_len - r->body_have;
                if (take > r->n)
                    take = r->n;
                memcpy(r->frame + r->body_have, r->block, take);
                r->body_have += take;
                r->pos = take;
                // The rest of a body is at most FRAME_MAX, which equals FRAME_BLOCK, so a full
                // block always completes it. Still short means this block was shorter than a full
                // block, hence the last one.
                if (r->body_have < r->body_len)
                    continue;   /* only end of input can follow */
                r->body_pending = false;
                *body = r->frame;
                *len = r->body_len;
                return 1;
            }
        }
        size_t left = r->n - r->pos;
        size_t length;
        if (r->high >= 0) {
            // Carried high byte. Example: a full block ending in 0x01 and the next block starting
            // with 0x10 give a length of 0x0110, that is 272 bytes.
            length = (size_t)r->high << 8 | r->block[r->pos];
            r->high = -1;
            r->pos += 1;
        } else if (left == 1) {
            /* a full block: the low byte opens the next one; otherwise the
             * stream ends with a lone length byte, which is dropped */
            if (r->n == FRAME_BLOCK)
                r->high = r->block[r->pos];
            r->pos = r->n;
            continue;
        } else {
            length = (size_t)r->block[r->pos] << 8 | r->block[r->pos + 1];
            r->pos += FRAME_HEADER;
        }
        // Oversized length: only its two header bytes are skipped, and the bytes right behind them
        // are read as the next header.
        if (length > FRAME_MAX)
            continue;
        left = r->n - r->pos;
        if (length <= left) {
            memcpy(r->frame, r->block + r->pos, length);
            r->pos += length;
            *body = r->frame;
            *len = length;
            return 1;
        }
        // The body runs past the block: the part in hand is kept in frame, and the rest is taken
        // when the next block is read.
        memcpy(r->frame, r->block + r->pos, left);
        r->body_len = length;
        r->body_have = left;
        r->body_pending = true;
        r->pos = r->n;
    }
}

int frame_write_answer(int fd, const SharedDict__RecvInfo *answer)
{
    size_t size = shared_dict__recv_info__get_packed_size(answer);
    uint8_t *buf = static_cast<uint8_t *>(malloc(size + FRAME_HEADER));
    if (buf == nullptr) {
        log_msg(L_WARN, "Could not write full data: %s", strerror(ENOMEM));
        return -1;
    }
    // High byte first, the order frame_next reads back.
    buf[0] = (uint8_t)(size >> 8);
    buf[1] = (uint8_t)size;
    shared_dict__recv_info__pack(answer, buf + FRAME_HEADER);
    ssize_t written = shm_writen(fd, buf, size + FRAME_HEADER);
    // errno is saved before free, which may change it.
    int err = errno;
    free(buf);
    if (written == (ssize_t)(size + FRAME_HEADER))
        return 0;
    // got_sigpipe tells a peer that closed the socket apart from other write errors. It is cleared
    // so that a later write is judged afresh.
    if (got_sigpipe) {
        got_sigpipe = 0;
        log_msg(L_WARN, "Could not write answer: socket closed");
    } else {
        log_msg(L_WARN, "Could not write full data: %s", strerror(err));
    }
    return -1;
}
