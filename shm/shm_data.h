/*
 * The data file: the dictionary saved as YAML so that it survives a
 * restart of the daemon or of the host.
 *
 * Format: the line "# This file is generated automatically by stowd", a
 * "# <local time>" line, then one YAML document whose top block mapping
 * holds one pair per entry in tree order:
 *
 *     <key>:
 *       value: <value>
 *       expires: <Unix seconds, 0 = never>
 *       is_address: true|false
 *
 * The writer streams events to libyaml's emitter under the read lock; the
 * reader pulls events from libyaml's parser and stores each entry under a
 * write lock of its own, skipping entries that expired before the load.
 *
 * A dump goes to a temporary file (mode 0600) in the target's directory
 * first, so a failed dump leaves the previous file intact. Only once it is
 * complete and synced does it reach the target: an existing target is
 * rewritten in place (same inode, owner and mode), because the segment's
 * System V key is ftok() of the data file and readers derive it from the
 * path; a new target is created by rename().
 */
#pragma once

#include <yaml.h>

#include <cstdint>

/* Entries written, -1 when the file was not written, -3 no read lock. */
int64_t rbtree_dump(void *paddr, const char *path);
/* The DUMP request: path, or default_path when path is null; 0, -1 or -3. */
int64_t dump_tree(void *paddr, const char *path, const char *default_path);
/* Entries stored, -1 no path / unreadable / bad YAML, -3 no write lock. */
int64_t load_data(void *paddr, const char *path);

/*
 * Emits every entry in tree order; the caller holds the read lock. Returns
 * the entries written; *failed is set when the emitter failed, after which
 * the output is unusable.
 */
int64_t inorder_dump_walk(void *paddr, yaml_emitter_t *emitter, bool *failed);
