/*
 * Writer and reader of the data file (format in shm_data.h).
 *
 * Writer: every entry becomes nine emitter events (key, mapping start,
 * three field/value pairs, mapping end). All nine are built before the
 * first is emitted, so an entry that cannot be represented (text that is
 * not UTF-8) is left out whole and never breaks the document's structure.
 * An emitter failure, by contrast, leaves the output unusable, so the dump
 * fails and the previous file stays.
 *
 * Reader: a small state machine over the parser's events. Entry keys are
 * the scalars of the top mapping, entry mappings supply the fields; the
 * contents of sequences and of mappings nested deeper are skipped. At most
 * one entry is held in memory, in two growable buffers.
 */
#include "shm_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "shm_dict.h"
#include "shm_dict_lock.h"
#include "shm_log.h"
#include "shm_walk.h"

namespace {

constexpr char TAG_STR[] = "tag:yaml.org,2002:str";
constexpr char TAG_INT[] = "tag:yaml.org,2002:int";
constexpr char TAG_BOOL[] = "tag:yaml.org,2002:bool";
constexpr char TAG_MAP[] = "tag:yaml.org,2002:map";
constexpr int ENTRY_EVENTS = 9;

const char *problem_text(const char *problem) { return problem ? problem : "unknown error"; }

yaml_char_t *ychars(const char *s)
{
    return reinterpret_cast<yaml_char_t *>(const_cast<char *>(s));
}

bool build_scalar(yaml_event_t *ev, const char *tag, const char *text, size_t len)
{
    if (len > INT_MAX)
        return false;
    return yaml_scalar_event_initialize(ev, nullptr, ychars(tag), ychars(text), (int)len, 1, 0,
                                        YAML_PLAIN_SCALAR_STYLE) != 0;
}

/* Builds the nine events of one entry; false (nothing left to free) on
 * failure, with *bad_type set to the type of the event that failed. */
bool build_entry_events(const rbtree_node *n, yaml_event_t ev[ENTRY_EVENTS], int *bad_type)
{
    char expires[24];
    int expires_len = snprintf(expires, sizeof(expires), "%ld", (long)n->expires);
    const bool addr = n->is_address != 0;
    struct {
        yaml_event_type_t type;
        const char *tag;
        const char *text;
        size_t len;
    } const plan[ENTRY_EVENTS] = {
        {YAML_SCALAR_EVENT, TAG_STR, rbtree_key(n), n->key_len},
        {YAML_MAPPING_START_EVENT, TAG_MAP, nullptr, 0},
        {YAML_SCALAR_EVENT, TAG_STR, "value", 5},
        {YAML_SCALAR_EVENT, TAG_STR, rbtree_value(n), n->value_len},
        {YAML_SCALAR_EVENT, TAG_STR, "expires", 7},
        {YAML_SCALAR_EVENT, TAG_INT, expires, (size_t)expires_len},
        {YAML_SCALAR_EVENT, TAG_STR, "is_address", 10},
        {YAML_SCALAR_EVENT, TAG_BOOL, addr ? "true" : "false", addr ? 4u : 5u},
        {YAML_MAPPING_END_EVENT, nullptr, nullptr, 0},
    };
    for (int i = 0; i < ENTRY_EVENTS; i++) {
        bool ok;
        if (plan[i].type == YAML_SCALAR_EVENT)
            ok = build_scalar(&ev[i], plan[i].tag, plan[i].text, plan[i].len);
        else if (plan[i].type == YAML_MAPPING_START_EVENT)
            ok = yaml_mapping_start_event_initialize(&ev[i], nullptr, ychars(plan[i].tag), 1,
                                                     YAML_ANY_MAPPING_STYLE);
        else
            ok = yaml_mapping_end_event_initialize(&ev[i]);
        if (!ok) {
            *bad_type = plan[i].type;
            while (i > 0)
                yaml_event_delete(&ev[--i]);
            return false;
        }
    }
    return true;
}

/* Emits one event; logs and returns false when the emitter fails. */
bool emit(yaml_emitter_t *em, yaml_event_t *ev)
{
    int type = ev->type;
    if (yaml_emitter_emit(em, ev))
        return true;
    log_msg(L_ERROR, "YAML: failed to emit event %d: %s\n", type, problem_text(em->problem));
    return false;
}

bool emit_document_start(yaml_emitter_t *em)
{
    yaml_event_t ev;
    return yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING) && emit(em, &ev) &&
           yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 0) &&
           emit(em, &ev) &&
           yaml_mapping_start_event_initialize(&ev, nullptr, ychars(TAG_MAP), 1,
                                               YAML_ANY_MAPPING_STYLE) &&
           emit(em, &ev);
}

bool emit_document_end(yaml_emitter_t *em)
{
    yaml_event_t ev;
    return yaml_mapping_end_event_initialize(&ev) && emit(em, &ev) &&
           yaml_document_end_event_initialize(&ev, 0) && emit(em, &ev) &&
           yaml_stream_end_event_initialize(&ev) && emit(em, &ev) && yaml_emitter_flush(em);
}

/*
 * Where a dump is written: a temporary file next to the real target
 * (symbolic links resolved, so the link itself stays), or the target
 * itself when its directory does not let us create files.
 */
struct dump_file {
    char *target;   /* file that receives the data; malloc'd */
    char *tmp;      /* temporary name, or null when writing in place */
    FILE *fp;
};

void dump_file_discard(dump_file *df)
{
    if (df->fp)
        fclose(df->fp);
    if (df->tmp)
        unlink(df->tmp);
    free(df->tmp);
    free(df->target);
    *df = {nullptr, nullptr, nullptr};
}

/* The replaced file's mode and owner carry over to the new one. */
void keep_mode_and_owner(int fd, const char *target)
{
    struct stat st;
    if (stat(target, &st) != 0)
        return;   /* a new file stays 0600 */
    if (fchmod(fd, st.st_mode & 07777) != 0)
        log_msg(L_WARN, "Could not keep the mode of %s: %s", target, strerror(errno));
    struct stat own;
    if (fstat(fd, &own) == 0 && (own.st_uid != st.st_uid || own.st_gid != st.st_gid) &&
        fchown(fd, st.st_uid, st.st_gid) != 0)
        log_msg(L_WARN, "Could not keep the owner of %s: %s", target, strerror(errno));
}

/* Opens the output; false after logging "Could not dump to ...". */
bool dump_file_open(dump_file *df, const char *path)
{
    *df = {nullptr, nullptr, nullptr};
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
        df->target = realpath(path, nullptr);
    if (df->target == nullptr)
        df->target = strdup(path);
    size_t n = df->target ? strlen(df->target) + sizeof(".XXXXXX") : 0;
    df->tmp = n ? static_cast<char *>(malloc(n)) : nullptr;
    if (df->tmp == nullptr) {
        log_msg(L_ERROR, "Could not dump to %s: %s", path, strerror(ENOMEM));
        dump_file_discard(df);
        return false;
    }
    snprintf(df->tmp, n, "%s.XXXXXX", df->target);

    int fd = mkstemp(df->tmp);   /* always mode 0600 */
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        log_msg(L_WARN, "Could not create a temporary file next to %s (%s): writing it in place",
                path, strerror(errno));
        free(df->tmp);
        df->tmp = nullptr;
        /* explicit 0600: the daemon runs with a file-creation mask of 0 */
        fd = open(df->target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        log_msg(L_ERROR, "Could not dump to %s: %s", path, strerror(errno));
        free(df->tmp);   /* nothing was created under that name */
        df->tmp = nullptr;
        dump_file_discard(df);
        return false;
    }
    if (df->tmp)
        keep_mode_and_owner(fd, df->target);
    df->fp = fdopen(fd, "w");
    if (df->fp == nullptr) {
        log_msg(L_ERROR, "Could not dump to %s: %s", path, strerror(errno));
        close(fd);
        dump_file_discard(df);
        return false;
    }
    return true;
}

/* Makes the rename durable: sync the directory that holds the file. */
void sync_directory(const char *file)
{
    char *dir = strdup(file);
    if (dir == nullptr)
        return;
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        strcpy(dir, ".");
    else
        slash[slash == dir ? 1 : 0] = '\0';   /* keep "/" for a file in the root */
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    free(dir);
}

/*
 * Puts the finished temporary file's contents into an existing target
 * without replacing the target's inode. The segment's System V key comes
 * from ftok() on the data file, which reads the inode, and every reader
 * (the proxy, stowprobe) derives the key from the path again: a rename
 * would move the key away from the live segment. Space is reserved before
 * the first byte is overwritten, so a full disk leaves the old contents
 * alone; a failure after that keeps the complete temporary copy.
 */
bool copy_into_place(const char *tmp, const char *target, int *err, bool *touched)
{
    *touched = false;
    int in = open(tmp, O_RDONLY | O_CLOEXEC);
    int out = in >= 0 ? open(target, O_WRONLY | O_CLOEXEC) : -1;
    struct stat st;
    bool ok = out >= 0 && fstat(in, &st) == 0;
    if (ok) {
        int r = posix_fallocate(out, 0, st.st_size);
        if (r != 0 && r != EOPNOTSUPP && r != EINVAL) {
            errno = r;
            ok = false;
        }
    }
    char buf[65536];
    for (off_t done = 0; ok && done < st.st_size;) {
        ssize_t n = pread(in, buf, sizeof(buf), done);
        if (n <= 0) {
            if (n == 0)
                errno = EIO;   /* the temporary file shrank under us */
            ok = n < 0 && errno == EINTR;
            continue;
        }
        *touched = true;
        ok = pwrite(out, buf, (size_t)n, done) == n;
        done += n;
    }
    ok = ok && ftruncate(out, st.st_size) == 0 && fsync(out) == 0;
    *err = errno;
    if (out >= 0 && close(out) != 0 && ok) {
        ok = false;
        *err = errno;
    }
    if (in >= 0)
        close(in);
    return ok;
}

/* True when path names an existing regular file (links already resolved). */
bool is_regular_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* Flushes, syncs and closes the output and moves it into place. */
bool dump_file_commit(dump_file *df, const char *path)
{
    FILE *fp = df->fp;
    df->fp = nullptr;
    bool ok = fflush(fp) == 0 && ferror(fp) == 0 && fsync(fileno(fp)) == 0;
    int err = errno;
    if (fclose(fp) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && df->tmp && is_regular_file(df->target)) {
        bool touched = false;
        ok = copy_into_place(df->tmp, df->target, &err, &touched);
        if (!ok && touched) {
            log_msg(L_ERROR, "Could not dump to %s: %s; the complete dump is kept in %s", path,
                    strerror(err), df->tmp);
            free(df->tmp);   /* keep the copy: it is the only whole one */
            df->tmp = nullptr;
            dump_file_discard(df);
            return false;
        }
    } else if (ok && df->tmp) {
        if (rename(df->tmp, df->target) == 0) {
            free(df->tmp);   /* the name is gone: nothing left to remove */
            df->tmp = nullptr;
            sync_directory(df->target);
        } else {
            ok = false;
            err = errno;
        }
    }
    if (!ok) {
        log_msg(L_ERROR, "Could not dump to %s: %s", path, strerror(err));
        dump_file_discard(df);
        return false;
    }
    dump_file_discard(df);   /* removes the temporary file after an in-place copy */
    return true;
}

bool write_header_lines(FILE *fp)
{
    char stamp[64];
    time_t now = time(nullptr);
    struct tm tm;
    errno = 0;
    if (localtime_r(&now, &tm) == nullptr ||
        strftime(stamp, sizeof(stamp), "%a, %d %b %Y %T %z", &tm) == 0) {
        log_msg(L_ERROR, "Could not produce a timestamp: %s", strerror(errno));
        return false;
    }
    fprintf(fp, "# This file is generated automatically by stowd\n# %s\n", stamp);
    return true;
}

}  // namespace

int64_t inorder_dump_walk(void *paddr, yaml_emitter_t *em, bool *failed)
{
    tree_holder *holder = dict_tree(paddr);
    int64_t count = 0;
    rbtree_inorder(paddr, holder, holder->root_off, [&](rbtree_node *n) {
        if (*failed)
            return;
        yaml_event_t ev[ENTRY_EVENTS];
        int bad_type = 0;
        if (!build_entry_events(n, ev, &bad_type)) {
            log_msg(L_ERROR, "YAML: failed to emit event %d: %s\n", bad_type,
                    "the entry is not valid UTF-8 text");
            return;
        }
        for (int i = 0; i < ENTRY_EVENTS; i++) {
            if (!emit(em, &ev[i])) {
                while (++i < ENTRY_EVENTS)
                    yaml_event_delete(&ev[i]);
                *failed = true;
                return;
            }
        }
        count++;
    });
    return count;
}

int64_t rbtree_dump(void *paddr, const char *path)
{
    static const char name[] = "rbtree_dump";
    dump_file df;
    if (!dump_file_open(&df, path))
        return -1;
    if (!write_header_lines(df.fp)) {
        dump_file_discard(&df);
        return -1;
    }

    yaml_emitter_t em;
    if (!yaml_emitter_initialize(&em)) {
        log_msg(L_ERROR, "YAML: failed to emit event %d: %s\n", YAML_STREAM_START_EVENT,
                problem_text(em.problem));
        dump_file_discard(&df);
        return -1;
    }
    yaml_emitter_set_output_file(&em, df.fp);
    if (!emit_document_start(&em)) {
        yaml_emitter_delete(&em);
        dump_file_discard(&df);
        return -1;
    }

    if (!dict_rlock(paddr, name)) {
        yaml_emitter_delete(&em);
        dump_file_discard(&df);
        return -3;
    }
    bool failed = false;
    int64_t count = inorder_dump_walk(paddr, &em, &failed);
    dict_runlock(paddr, name);

    if (failed || !emit_document_end(&em)) {
        yaml_emitter_delete(&em);
        dump_file_discard(&df);
        return -1;
    }
    yaml_emitter_delete(&em);
    return dump_file_commit(&df, path) ? count : -1;
}

int64_t dump_tree(void *paddr, const char *path, const char *default_path)
{
    if (path == nullptr)
        path = default_path;
    if (path == nullptr)
        return -1;
    int64_t count = rbtree_dump(paddr, path);
    if (count < 0)
        return count;
    log_msg(L_INFO, "Dumped %ld entries to %s", (long)count, path);
    return 0;
}

/* ---- reader ---- */

namespace {

struct text_buf {
    char *data;
    size_t len;
    size_t cap;
    bool set;   /* a scalar has been stored since the last reset */
};

bool text_buf_assign(text_buf *b, const yaml_char_t *text, size_t len)
{
    len = strnlen(reinterpret_cast<const char *>(text), len);   /* up to the first zero byte */
    if (len + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 64;
        while (cap < len + 1)
            cap *= 2;
        char *p = static_cast<char *>(realloc(b->data, cap));
        if (p == nullptr)
            return false;
        b->data = p;
        b->cap = cap;
    }
    memcpy(b->data, text, len);
    b->data[len] = '\0';
    b->len = len;
    b->set = true;
    return true;
}

enum entry_field { FIELD_NONE, FIELD_VALUE, FIELD_EXPIRES, FIELD_IS_ADDRESS };

struct load_state {
    bool in_stream;
    bool in_document;
    bool in_top;          /* inside the document's top mapping */
    bool in_entry;        /* inside an entry mapping */
    int skip_depth;       /* open collections whose contents are skipped */
    bool want_value;      /* in an entry mapping: the next node is a value */
    entry_field field;    /* the field the pending value belongs to */
    text_buf key;
    text_buf value;
    uint64_t expires;
    bool is_address;
    int64_t count;
};

void entry_reset(load_state *st)
{
    st->key.set = false;
    st->value.set = false;
    st->value.len = 0;
    st->expires = 0;
    st->is_address = false;
    st->want_value = false;
    st->field = FIELD_NONE;
}

entry_field field_of(const char *text, size_t len)
{
    if (len == 5 && memcmp(text, "value", 5) == 0)
        return FIELD_VALUE;
    if (len == 7 && memcmp(text, "expires", 7) == 0)
        return FIELD_EXPIRES;
    if (len == 10 && memcmp(text, "is_address", 10) == 0)
        return FIELD_IS_ADDRESS;
    return FIELD_NONE;
}

/* A scalar inside an entry mapping: alternately a field name and its value. */
bool entry_scalar(load_state *st, const yaml_char_t *text, size_t len)
{
    const char *s = reinterpret_cast<const char *>(text);
    if (!st->want_value) {
        st->field = field_of(s, len);
        st->want_value = true;
        return true;
    }
    st->want_value = false;
    switch (st->field) {
    case FIELD_VALUE:
        return text_buf_assign(&st->value, text, len);
    case FIELD_EXPIRES:
        /* strtoull: leading spaces and a sign allowed, negative wraps */
        st->expires = strtoull(s, nullptr, 10);
        break;
    case FIELD_IS_ADDRESS:
        st->is_address = len == 4 && memcmp(s, "true", 4) == 0;
        break;
    case FIELD_NONE:
        break;
    }
    return true;
}

/* A node of an entry mapping that is not a scalar takes a key or value
 * position without contributing anything. */
void entry_skip_node(load_state *st)
{
    st->field = FIELD_NONE;
    st->want_value = !st->want_value;
}

/* Stores a completed entry: 1 stored, 0 not stored, -3 no write lock. */
int64_t entry_store(void *paddr, load_state *st, uint64_t now)
{
    static const char name[] = "load_data";
    if (!st->key.set) {
        log_msg(L_WARN, "An entry without a key was not loaded");
        return 0;
    }
    if (st->expires != 0 && st->expires < now) {
        log_msg(L_INFO, "%s %s was not loaded as it was expired",
                st->is_address ? "Address" : "Key", st->key.data);
        return 0;
    }
    if (!dict_wlock(paddr, name))
        return -3;
    int64_t rc = load_key_locked(paddr, st->key.data, st->key.len,
                                 st->value.set ? st->value.data : "",
                                 st->value.set ? st->value.len : 0, st->expires, st->is_address);
    dict_wunlock(paddr, name);
    return rc == 0 ? 1 : 0;
}

/* Applies one parser event; 0 go on, 1 end of stream, -1 no memory, -3. */
int64_t load_event(void *paddr, load_state *st, const yaml_event_t *ev, uint64_t now)
{
    switch (ev->type) {
    case YAML_STREAM_START_EVENT:
        st->in_stream = true;
        return 0;
    case YAML_STREAM_END_EVENT:
        return 1;
    case YAML_DOCUMENT_START_EVENT:
        if (st->in_stream)
            st->in_document = true;
        st->in_top = st->in_entry = false;
        st->skip_depth = 0;
        entry_reset(st);
        return 0;
    case YAML_DOCUMENT_END_EVENT:
        st->in_document = st->in_top = st->in_entry = false;
        return 0;
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT:
        if (st->skip_depth > 0 || !st->in_document) {
            st->skip_depth++;
        } else if (ev->type == YAML_MAPPING_START_EVENT && !st->in_top) {
            st->in_top = true;
        } else if (ev->type == YAML_MAPPING_START_EVENT && !st->in_entry) {
            st->in_entry = true;
            st->want_value = false;
            st->field = FIELD_NONE;
        } else {
            if (st->in_entry)
                entry_skip_node(st);
            st->skip_depth++;
        }
        return 0;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
        if (st->skip_depth > 0) {
            st->skip_depth--;
        } else if (st->in_entry) {
            st->in_entry = false;
            int64_t rc = entry_store(paddr, st, now);
            entry_reset(st);
            if (rc < 0)
                return rc;
            st->count += rc;
        } else {
            st->in_top = false;
        }
        return 0;
    case YAML_SCALAR_EVENT:
        if (st->skip_depth > 0 || !st->in_top)
            return 0;
        if (st->in_entry)
            return entry_scalar(st, ev->data.scalar.value, ev->data.scalar.length) ? 0 : -1;
        /* an entry key; it replaces one that was not used */
        return text_buf_assign(&st->key, ev->data.scalar.value, ev->data.scalar.length) ? 0 : -1;
    case YAML_ALIAS_EVENT:
        if (st->skip_depth == 0 && st->in_entry)
            entry_skip_node(st);
        return 0;
    case YAML_NO_EVENT:
        return 0;
    }
    return 0;
}

}  // namespace

int64_t load_data(void *paddr, const char *path)
{
    if (path == nullptr)
        return -1;
    FILE *fp = fopen(path, "re");
    if (fp == nullptr) {
        log_msg(L_ERROR, "Could not open %s for reading: %s\n", path, strerror(errno));
        return -1;
    }
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        log_msg(L_ERROR, "Failed to emit event %d: %s\n", YAML_NO_EVENT,
                problem_text(parser.problem));
        fclose(fp);
        return -1;
    }
    yaml_parser_set_input_file(&parser, fp);

    uint64_t now = (uint64_t)time(nullptr);
    load_state st;
    memset(&st, 0, sizeof(st));
    int64_t result = 0;
    for (;;) {
        yaml_event_t ev;
        if (!yaml_parser_parse(&parser, &ev)) {
            log_msg(L_ERROR, "Failed to emit event %d: %s\n", (int)ev.type,
                    problem_text(parser.problem));
            result = -1;
            break;
        }
        int64_t rc = load_event(paddr, &st, &ev, now);
        yaml_event_delete(&ev);
        if (rc == 1) {
            result = st.count;
            break;
        }
        if (rc < 0) {
            if (rc == -1)
                log_msg(L_ERROR, "Could not load %s: %s", path, strerror(ENOMEM));
            result = rc;
            break;
        }
    }
    free(st.key.data);
    free(st.value.data);
    yaml_parser_delete(&parser);
    fclose(fp);
    return result;
}
