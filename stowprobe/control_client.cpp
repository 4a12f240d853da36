/*
 * Control client (see control_client.h).
 */
#include "control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "shm_util.h"

// Order matters: clear, or a null key, gives CLEAR with no other field set, before the key is
// looked at.
void control_request_fill(SharedDict__SendInfo *msg, const char *key, const char *value,
                          uint64_t lifetime, bool is_address, bool write, bool clear)
{
    if (clear || key == nullptr) {
        msg->action = SHARED_DICT__SEND_INFO__ACTION__CLEAR;
        return;
    }
    msg->key = const_cast<char *>(key);
    msg->has_ktype = 1;
    msg->ktype = is_address ? SHARED_DICT__SEND_INFO__KEY_TYPE__IPADDR
                            : SHARED_DICT__SEND_INFO__KEY_TYPE__STRING;
    if (value == nullptr) {
        msg->action = SHARED_DICT__SEND_INFO__ACTION__DEL;
        return;
    }
    msg->action = write ? SHARED_DICT__SEND_INFO__ACTION__SET : SHARED_DICT__SEND_INFO__ACTION__ADD;
    msg->value = const_cast<char *>(value);
    msg->has_expires = 1;
    // With lifetime 60 and time() at 1000000, expires is 1000060; the sum is cut to 32 bits.
    msg->expires = lifetime == 0 ? 0 : (uint32_t)((uint64_t)time(nullptr) + lifetime);
}

void answer_print(const uint8_t *body, size_t len)
{
    // A null allocator means the default one, which free_unpacked below must match.
    SharedDict__RecvInfo *answer = shared_dict__recv_info__unpack(nullptr, len, body);
    if (answer == nullptr) {
        fprintf(stderr, "Could not decode the answer of %zu bytes\n", len);
        return;
    }
    printf("\nSuccess:    %s\n", answer->success ? "true" : "false");
    printf("Message: %s\n", answer->message ? answer->message : "(null)");
    if (answer->info != nullptr) {
        printf("Pages total: %ld\n", (long)answer->info->pages_total);
        printf("Pages free: %ld\n", (long)answer->info->pages_free);
        printf("Bytes total: %ld\n", (long)answer->info->bytes_total);
        printf("Bytes allocated: %ld\n", (long)answer->info->bytes_alloc);
        printf("Bytes used: %ld\n", (long)answer->info->bytes_used);
    }
    if (answer->hashsum != nullptr)
        printf("SHA1 hashsum: %s\n", answer->hashsum);
    shared_dict__recv_info__free_unpacked(answer, nullptr);
}

void answer_framer_feed(answer_framer *f, const uint8_t *bytes, size_t n, answer_frame_fn fn,
                        void *ctx)
{
    size_t pos = 0;
    while (pos < n) {
        if (f->length_bytes < 2) {
            // The length comes most significant byte first: bytes 0x01 and 0x2C give 300.
            f->length = (f->length << 8) | bytes[pos++];
            if (++f->length_bytes < 2)
                continue;
            // The body count restarts once both length bytes are in, and the size check is made
            // once per frame.
            f->have = 0;
            f->oversized = f->length > CONTROL_FRAME_MAX;
            if (f->oversized)
                fprintf(stderr, "Answer frame of %zu bytes is too long, skipped\n", f->length);
        }
        // Only the bytes left in this call are taken, so a frame that spans blocks resumes in the
        // next call.
        size_t take = f->length - f->have;
        if (take > n - pos)
            take = n - pos;
        if (!f->oversized)
            memcpy(f->body + f->have, bytes + pos, take);
        f->have += take;
        pos += take;
        // length_bytes stays at 2, so the next call goes straight on with the body.
        if (f->have < f->length)
            return;
        if (!f->oversized)
            fn(f->body, f->length, ctx);
        // A frame of length 0 reaches fn with an empty body; the reset then starts the next frame.
        f->length = 0;
        f->length_bytes = 0;
    }
}

static void print_frame(const uint8_t *body, size_t len, void *) { answer_print(body, len); }

/* Writes one frame holding the request; true when all of it was written. */
static bool write_request(int fd, const SharedDict__SendInfo *msg)
{
    size_t size = shared_dict__send_info__get_packed_size(msg);
    // Two extra bytes for the length prefix ahead of the packed message.
    uint8_t *frame = static_cast<uint8_t *>(malloc(size + 2));
    if (frame == nullptr)
        return false;
    frame[0] = (uint8_t)(size >> 8);
    frame[1] = (uint8_t)size;
    shared_dict__send_info__pack(msg, frame + 2);
    ssize_t written = shm_writen(fd, frame, size + 2);
    free(frame);
    // A short write counts as failure, so no half frame is taken as sent.
    return written == (ssize_t)(size + 2);
}

/* Reads the answer until the daemon closes and prints every frame. */
static void read_answer(int fd)
{
    // The default member initialisers start the framer empty; body is not read before bytes are
    // copied into it.
    answer_framer framer;
    uint8_t block[CONTROL_BLOCK_SIZE];
    for (;;) {
        ssize_t got = shm_readn(fd, block, sizeof(block));
        if (got <= 0)
            return;
        answer_framer_feed(&framer, block, (size_t)got, print_frame, nullptr);
        // A block shorter than 1024 bytes ends the reading, as do 0 and a negative result.
        if ((size_t)got < sizeof(block))
            return;
    }
}

static int connect_socket(const char *socket_path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1) {
        fprintf(stderr, "Could not create socket\n");
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // A path longer than 107 bytes is cut, and the zeroed address stays terminated.
    strncpy(addr.sun_path, socket_path, sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == -1) {
        fprintf(stderr, "Could not connect to socket %s\n", socket_path);
        close(fd);
        return -1;
    }
    return fd;
}

int send_message(const char *socket_path, const char *key, const char *value, uint64_t lifetime,
                 bool is_address, bool write, bool clear)
{
    int fd = connect_socket(socket_path);
    if (fd == -1)
        return -1;

    SharedDict__SendInfo msg = SHARED_DICT__SEND_INFO__INIT;
    control_request_fill(&msg, key, value, lifetime, is_address, write, clear);
    if (!write_request(fd, &msg)) {
        fprintf(stderr, "Could not write the whole message\n");
        close(fd);
        return -1;
    }
    // Half-closing ends the batch for the daemon while the answer can still be read.
    if (shutdown(fd, SHUT_WR) == -1) {
        fprintf(stderr, "Could not shutdown the socket\n");
        close(fd);
        return -1;
    }
    read_answer(fd);
    // A failed close still returns -1 even though the answer was printed.
    if (close(fd) == -1) {
        fprintf(stderr, "Could not close socket\n");
        return -1;
    }
    return 0;
}
