/*
 * Test client of the daemon's socket: builds request frames with the
 * generated SharedDict code, sends a batch over one connection, half-closes
 * and decodes the single answer frame.
 */
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "msg.pb-c.h"

using bytes = std::vector<uint8_t>;

/* One SendInfo to encode. An optional field left empty is not encoded, and a ktype of 0 keeps
   has_ktype unset. So request{A_INFO} encodes only the action. */
struct request {
    request(int a, std::optional<std::string> k = std::nullopt, int kt = 0,
            std::optional<std::string> v = std::nullopt, std::optional<uint32_t> e = std::nullopt)
        : action(a), key(std::move(k)), ktype(kt), value(std::move(v)), expires(e)
    {
    }
    int action;
    std::optional<std::string> key;
    /* The value 0 doubles as "unset", so encode_body can never send ktype 0 explicitly. */
    int ktype;   /* 0: field absent */
    std::optional<std::string> value;
    std::optional<uint32_t> expires;
};

constexpr int A_GET = SHARED_DICT__SEND_INFO__ACTION__GET;
constexpr int A_ADD = SHARED_DICT__SEND_INFO__ACTION__ADD;
constexpr int A_SET = SHARED_DICT__SEND_INFO__ACTION__SET;
constexpr int A_DEL = SHARED_DICT__SEND_INFO__ACTION__DEL;
constexpr int A_INFO = SHARED_DICT__SEND_INFO__ACTION__INFO;
constexpr int A_HASH = SHARED_DICT__SEND_INFO__ACTION__HASH;
constexpr int A_CLEAR = SHARED_DICT__SEND_INFO__ACTION__CLEAR;
constexpr int A_LOAD = SHARED_DICT__SEND_INFO__ACTION__LOAD;
constexpr int A_DUMP = SHARED_DICT__SEND_INFO__ACTION__DUMP;
constexpr int K_STRING = SHARED_DICT__SEND_INFO__KEY_TYPE__STRING;
constexpr int K_IPADDR = SHARED_DICT__SEND_INFO__KEY_TYPE__IPADDR;

/* The encoded SendInfo, without the length prefix. */
inline bytes encode_body(const request &r)
{
    /* The generated initializer leaves every has_* flag false and every pointer null, so only the
       fields set below appear in the packed bytes. */
    SharedDict__SendInfo m = SHARED_DICT__SEND_INFO__INIT;
    m.action = static_cast<SharedDict__SendInfo__Action>(r.action);
    /* The key and value pointers borrow r's strings. They only need to stay valid until the pack
       call below, which writes the bytes into out. */
    m.key = r.key ? const_cast<char *>(r.key->c_str()) : nullptr;
    if (r.ktype) {
        m.has_ktype = 1;
        m.ktype = static_cast<SharedDict__SendInfo__KeyType>(r.ktype);
    }
    m.value = r.value ? const_cast<char *>(r.value->c_str()) : nullptr;
    if (r.expires) {
        m.has_expires = 1;
        m.expires = *r.expires;
    }
    /* The buffer is sized exactly to the packed length before packing into it, so out holds
       nothing but the message. */
    bytes out(shared_dict__send_info__get_packed_size(&m));
    shared_dict__send_info__pack(&m, out.data());
    return out;
}

inline void append_frame(bytes &stream, const bytes &body)
{
    /* Two-byte big-endian length. For example, a 300-byte body gives 0x01 0x2C. Bodies must stay
       at or below 65535 bytes for the prefix to match the body. */
    stream.push_back(static_cast<uint8_t>(body.size() >> 8));
    stream.push_back(static_cast<uint8_t>(body.size()));
    stream.insert(stream.end(), body.begin(), body.end());
}

/* Frames are concatenated in batch order into one stream, so the whole batch goes out on a single
   connection. */
inline bytes frames(const std::vector<request> &batch)
{
    bytes s;
    for (const request &r : batch)
        append_frame(s, encode_body(r));
    return s;
}

/* Flattened copy of a RecvInfo that owns its strings, so it stays usable after the unpacked
   message is freed. */
struct answer {
    bool success = false;
    std::optional<std::string> message;
    /* Tells whether the five counters below came from the message; without info they stay 0. */
    bool has_info = false;
    int64_t pages_total = 0, pages_free = 0, bytes_total = 0, bytes_alloc = 0, bytes_used = 0;
    /* Only records whether a payload was present; its bytes are not kept. */
    bool has_payload = false;
    std::optional<std::string> hashsum;
};

inline int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    /* The zeroed sockaddr leaves the last byte of sun_path as 0, so a path longer than the field
       is cut but still terminated. */
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    /* The fd is returned only when both socket and connect succeed. Otherwise any opened fd is
       closed and -1 comes back. */
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

/* Writes the stream on fd, half-closes and reads everything until EOF. */
inline std::optional<bytes> exchange_on(int fd, const bytes &stream)
{
    /* The loop handles partial writes. A write error or zero-length write gives nullopt before
       anything is read. */
    size_t off = 0;
    while (off < stream.size()) {
        ssize_t n = write(fd, stream.data() + off, stream.size() - off);
        if (n <= 0)
            return std::nullopt;
        off += (size_t)n;
    }
    /* Half-closing tells the peer no more requests follow. Reading then runs until EOF, and a read
       error also ends the loop with whatever arrived so far. */
    shutdown(fd, SHUT_WR);
    bytes in;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        in.insert(in.end(), buf, buf + n);
    return in;
}

/* Decodes one answer frame that must fill the whole input. */
inline std::optional<answer> decode_answer(const bytes &in)
{
    /* The input must be exactly one frame. Five bytes starting 0x00 0x03 pass, while empty input,
       a short frame or trailing bytes give nullopt. */
    if (in.size() < 2 || ((size_t)in[0] << 8 | in[1]) != in.size() - 2)
        return std::nullopt;
    /* The unpacked message is heap-allocated. Its strings are copied into the answer before it is
       freed below. */
    SharedDict__RecvInfo *m = shared_dict__recv_info__unpack(nullptr, in.size() - 2, in.data() + 2);
    if (m == nullptr)
        return std::nullopt;
    answer a;
    a.success = m->success;
    if (m->message)
        a.message = m->message;
    if (m->info) {
        a.has_info = true;
        a.pages_total = m->info->pages_total;
        a.pages_free = m->info->pages_free;
        a.bytes_total = m->info->bytes_total;
        a.bytes_alloc = m->info->bytes_alloc;
        a.bytes_used = m->info->bytes_used;
    }
    a.has_payload = m->payload != nullptr;
    if (m->hashsum)
        a.hashsum = m->hashsum;
    shared_dict__recv_info__free_unpacked(m, nullptr);
    return a;
}

/* One connection: the raw stream in, the decoded answer out. */
inline std::optional<answer> send_stream(const std::string &socket_path, const bytes &stream)
{
    int fd = connect_to(socket_path);
    if (fd < 0)
        return std::nullopt;
    std::optional<bytes> in = exchange_on(fd, stream);
    /* The fd is closed whether or not the exchange succeeded. */
    close(fd);
    /* A failed exchange and an undecodable answer both give nullopt, so callers cannot tell them
       apart. */
    return in ? decode_answer(*in) : std::nullopt;
}

inline std::optional<answer> send_batch(const std::string &socket_path,
                                        const std::vector<request> &batch)
{
    return send_stream(socket_path, frames(batch));
}

/* Builds the expected message text of a daemon answer; affected(2) gives "2 affected entries". */
inline std::string affected(unsigned n) { return std::to_string(n) + " affected entries"; }
