/*
 * Red-black tree of entries in the segment (see shm_rbtree.h).
 *
 * All links are segment offsets; the sentinel (nil) terminates every path.
 * Deletion never copies key or value bytes between entries: the successor
 * is relinked into the removed entry's position so every offset held by a
 * trie leaf stays valid.
 */
#include "shm_rbtree.h"

#include <cstring>

#include "shm_segment.h"

/* CRC-32 (IEEE 802.3, reflected 0xEDB88320), four bits per step. */
static constexpr uint32_t crc32_nibble_table[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4,
    0x4DB26158, 0x5005713C, 0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C,
    0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

// Starts from all ones and complements the result, so bytes of zeros still change the value; a
// zero-length key hashes to 0 without entering the loop.
uint32_t crc32_short(const void *bytes, size_t len)
{
    if (len == 0)
        return 0;
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++) {
        // Folds the next byte into the low 8 bits of the running value before they are shifted
        // out.
        crc ^= p[i];
        // Each table step consumes 4 bits, so the two steps together consume the whole byte just
        // folded in.
        crc = crc32_nibble_table[crc & 0x0F] ^ (crc >> 4);
        crc = crc32_nibble_table[crc & 0x0F] ^ (crc >> 4);
    }
    return ~crc;
}

static inline rbtree_node *node_at(void *paddr, uint64_t off)
{
    return static_cast<rbtree_node *>(_lfof_(paddr, off));
}

// Orders by hash first, so entries sit in hash order rather than byte order. Equal hashes fall
// back to the common prefix, then to length: with equal hashes, "ab" against "abc" compares 2
// equal bytes and returns -1 because 2 < 3.
int rbtree_compare(uint32_t hash, const void *key, size_t key_len, const rbtree_node *n)
{
    // The node keeps the hash in a 64-bit field; only its low 32 bits take part in ordering.
    uint32_t nh = (uint32_t)n->hash;
    if (hash != nh)
        return hash < nh ? -1 : 1;
    size_t common = key_len < n->key_len ? key_len : n->key_len;
    // Skips memcmp when either key is empty, so an empty key compares only by length.
    int c = common ? memcmp(key, rbtree_key(n), common) : 0;
    if (c != 0)
        return c;
    if (key_len == n->key_len)
        return 0;
    return key_len < n->key_len ? -1 : 1;
}

rbtree_node *rbtree_get(void *paddr, tree_holder *holder, const void *key, size_t key_len)
{
    uint64_t off = holder->root_off;
    // An empty tree returns before hashing the key.
    if (off == holder->nil_off)
        return nullptr;
    // The hash is computed once and reused at every level of the descent.
    uint32_t hash = crc32_short(key, key_len);
    while (off != holder->nil_off) {
        rbtree_node *n = node_at(paddr, off);
        int c = rbtree_compare(hash, key, key_len, n);
        if (c == 0)
            return n;
        off = c < 0 ? n->left_off : n->right_off;
    }
    return nullptr;
}

/* Points the link that named `from` (in its parent, or the root) at `to_off`. */
static void replace_child(void *paddr, uint64_t *root, rbtree_node *nil, rbtree_node *from,
                          uint64_t parent_off, uint64_t to_off)
{
    uint64_t from_off = shm_off(paddr, from);
    // When `from` is the root, the holder's root link is the one to change, whatever parent_off
    // says.
    if (from_off == *root) {
        *root = to_off;
        return;
    }
    rbtree_node *parent = node_at(paddr, parent_off);
    if (parent == nil)
        return;
    // Matches by offset to find which side of the parent held `from`.
    if (parent->left_off == from_off)
        parent->left_off = to_off;
    else
        parent->right_off = to_off;
}

// Precondition: x's right child is a real entry, not the sentinel. y rises into x's place and x
// becomes y's left child; in-order order is kept.
void rbtree_left_rotate(void *paddr, uint64_t *root, rbtree_node *nil, rbtree_node *x)
{
    uint64_t nil_off = shm_off(paddr, nil);
    uint64_t x_off = shm_off(paddr, x);
    uint64_t y_off = x->right_off;
    rbtree_node *y = node_at(paddr, y_off);

    // y's left subtree lies between x and y in order, so it moves to x's right.
    x->right_off = y->left_off;
    // The sentinel's parent link is never written here.
    if (y->left_off != nil_off)
        node_at(paddr, y->left_off)->parent_off = x_off;
    y->parent_off = x->parent_off;
    // Must run while x->parent_off still names x's old parent; the assignment below overwrites it.
    replace_child(paddr, root, nil, x, x->parent_off, y_off);
    y->left_off = x_off;
    x->parent_off = y_off;
}

// Mirror of rbtree_left_rotate: x's left child must be a real entry and rises into x's place.
void rbtree_right_rotate(void *paddr, uint64_t *root, rbtree_node *nil, rbtree_node *x)
{
    uint64_t nil_off = shm_off(paddr, nil);
    uint64_t x_off = shm_off(paddr, x);
    uint64_t y_off = x->left_off;
    rbtree_node *y = node_at(paddr, y_off);

    x->left_off = y->right_off;
    if (y->right_off != nil_off)
        node_at(paddr, y->right_off)->parent_off = x_off;
    y->parent_off = x->parent_off;
    replace_child(paddr, root, nil, x, x->parent_off, y_off);
    y->right_off = x_off;
    x->parent_off = y_off;
}

static void insert_fixup(void *paddr, tree_holder *holder, rbtree_node *x)
{
    uint64_t *root = &holder->root_off;
    rbtree_node *nil = node_at(paddr, holder->nil_off);

    // The loop runs only while a red entry has a red parent. Because the root is black, a red
    // parent is never the root, so the grandparent exists.
    while (shm_off(paddr, x) != *root && node_at(paddr, x->parent_off)->color == RB_RED) {
        rbtree_node *parent = node_at(paddr, x->parent_off);
        rbtree_node *grand = node_at(paddr, parent->parent_off);
        bool parent_is_left = grand->left_off == x->parent_off;
        rbtree_node *uncle = node_at(paddr, parent_is_left ? grand->right_off : grand->left_off);

        // A red uncle is fixed by recolouring alone. Black counts stay equal, but grand may now be
        // red under a red parent, so the check repeats two levels up.
        if (uncle->color == RB_RED) {
            parent->color = RB_BLACK;
            uncle->color = RB_BLACK;
            grand->color = RB_RED;
            x = grand;
            continue;
        }
        uint64_t x_off = shm_off(paddr, x);
        if (parent_is_left) {
            // An inner grandchild is first rotated into the outer position, so the single rotation
            // below restores the rules.
            if (x_off == parent->right_off) {
                x = parent;
                rbtree_left_rotate(paddr, root, nil, x);
            }
            parent = node_at(paddr, x->parent_off);
            grand = node_at(paddr, parent->parent_off);
            parent->color = RB_BLACK;
            grand->color = RB_RED;
            rbtree_right_rotate(paddr, root, nil, grand);
        } else {
            if (x_off == parent->left_off) {
                x = parent;
                rbtree_right_rotate(paddr, root, nil, x);
            }
            parent = node_at(paddr, x->parent_off);
            grand = node_at(paddr, parent->parent_off);
            parent->color = RB_BLACK;
            grand->color = RB_RED;
            rbtree_left_rotate(paddr, root, nil, grand);
        }
    }
    // Repairs the case where recolouring pushed red up to the root.
    node_at(paddr, *root)->color = RB_BLACK;
}

// Uses the hash already stored in the entry, so the caller must have set it from crc32_short() of
// the entry's key. Links are overwritten here and need not be set beforehand.
void rbtree_insert(void *paddr, tree_holder *holder, rbtree_node *entry)
{
    uint64_t nil_off = holder->nil_off;
    uint64_t entry_off = shm_off(paddr, entry);

    // A first entry becomes a black root with no fixup needed.
    if (holder->root_off == nil_off) {
        entry->parent_off = nil_off;
        entry->left_off = nil_off;
        entry->right_off = nil_off;
        entry->color = RB_BLACK;
        holder->root_off = entry_off;
        return;
    }

    uint32_t hash = (uint32_t)entry->hash;
    uint64_t parent_off = holder->root_off;
    rbtree_node *parent;
    int c;
    for (;;) {
        parent = node_at(paddr, parent_off);
        c = rbtree_compare(hash, rbtree_key(entry), entry->key_len, parent);
        if (c == 0)
            return;   /* key present: nothing changes, the caller keeps the entry */
        uint64_t next = c < 0 ? parent->left_off : parent->right_off;
        if (next == nil_off)
            break;
        parent_off = next;
    }
    if (c < 0)
        parent->left_off = entry_off;
    else
        parent->right_off = entry_off;
    entry->parent_off = parent_off;
    entry->left_off = nil_off;
    entry->right_off = nil_off;
    // A new red leaf keeps every path's black count; only a red parent can break the rules, which
    // insert_fixup repairs.
    entry->color = RB_RED;
    insert_fixup(paddr, holder, entry);
}

// t carries one extra black. Each pass either moves that extra black up the tree or removes it
// with rotations; a red t or the root just turns black at the end.
static void delete_fixup(void *paddr, tree_holder *holder, rbtree_node *t)
{
    uint64_t *root = &holder->root_off;
    rbtree_node *nil = node_at(paddr, holder->nil_off);

    while (shm_off(paddr, t) != *root && t->color == RB_BLACK) {
        uint64_t t_off = shm_off(paddr, t);
        rbtree_node *parent = node_at(paddr, t->parent_off);
        if (t_off == parent->left_off) {
            rbtree_node *w = node_at(paddr, parent->right_off);
            // A red sibling is rotated above the parent so the sibling examined next is black.
            if (w->color == RB_RED) {
                w->color = RB_BLACK;
                parent->color = RB_RED;
                rbtree_left_rotate(paddr, root, nil, parent);
                w = node_at(paddr, parent->right_off);
            }
            // Both nephews are black, so the sibling turns red and the extra black moves up to the
            // parent.
            if (node_at(paddr, w->left_off)->color == RB_BLACK &&
                node_at(paddr, w->right_off)->color == RB_BLACK) {
                w->color = RB_RED;
                t = parent;
                continue;
            }
            // The far nephew is black, so the near one is rotated outward to make the far nephew
            // red.
            if (node_at(paddr, w->right_off)->color == RB_BLACK) {
                node_at(paddr, w->left_off)->color = RB_BLACK;
                w->color = RB_RED;
                rbtree_right_rotate(paddr, root, nil, w);
                w = node_at(paddr, parent->right_off);
            }
            // The final rotation absorbs the extra black.
            w->color = parent->color;
            parent->color = RB_BLACK;
            node_at(paddr, w->right_off)->color = RB_BLACK;
            rbtree_left_rotate(paddr, root, nil, parent);
        } else {
            rbtree_node *w = node_at(paddr, parent->left_off);
            if (w->color == RB_RED) {
                w->color = RB_BLACK;
                parent->color = RB_RED;
                rbtree_right_rotate(paddr, root, nil, parent);
                w = node_at(paddr, parent->left_off);
            }
            if (node_at(paddr, w->left_off)->color == RB_BLACK &&
                node_at(paddr, w->right_off)->color == RB_BLACK) {
                w->color = RB_RED;
                t = parent;
                continue;
            }
            if (node_at(paddr, w->left_off)->color == RB_BLACK) {
                node_at(paddr, w->right_off)->color = RB_BLACK;
                w->color = RB_RED;
                rbtree_left_rotate(paddr, root, nil, w);
                w = node_at(paddr, parent->left_off);
            }
            w->color = parent->color;
            parent->color = RB_BLACK;
            node_at(paddr, w->left_off)->color = RB_BLACK;
            rbtree_right_rotate(paddr, root, nil, parent);
        }
        // Setting t to the root ends the loop after this terminal case.
        t = node_at(paddr, *root);
    }
    t->color = RB_BLACK;
}

/* Clears hash and links of an entry that has left the tree. */
static void clear_head(rbtree_node *e)
{
    e->hash = 0;
    e->left_off = 0;
    e->right_off = 0;
    e->parent_off = 0;
}

// Removes e without moving any other entry. s is the entry that leaves its position: e itself, or
// e's in-order successor, which is relinked into e's place. t is the child that takes s's old
// position and may be the sentinel.
void rbtree_delete(void *paddr, tree_holder *holder, rbtree_node *e)
{
    uint64_t nil_off = holder->nil_off;
    uint64_t e_off = shm_off(paddr, e);
    rbtree_node *nil = node_at(paddr, nil_off);
    rbtree_node *s, *t;

    // With at most one child, e is spliced out directly.
    if (e->left_off == nil_off) {
        t = node_at(paddr, e->right_off);
        s = e;
    } else if (e->right_off == nil_off) {
        t = node_at(paddr, e->left_off);
        s = e;
    } else {
        // With two children, the successor is the leftmost entry of e's right subtree and has no
        // left child.
        uint64_t off = e->right_off;
        for (;;) {
            uint64_t left = node_at(paddr, off)->left_off;
            if (left == 0)
                return;   /* a broken link: leave the tree as it is */
            if (left == nil_off)
                break;
            off = left;
        }
        s = node_at(paddr, off);
        t = node_at(paddr, s->right_off);
    }
    uint64_t s_off = shm_off(paddr, s);
    uint64_t t_off = shm_off(paddr, t);

    // Only reachable when s == e, because a successor lies below e. Its child becomes the black
    // root and no fixup runs.
    if (s_off == holder->root_off) {
        holder->root_off = t_off;
        t->color = RB_BLACK;
        clear_head(e);
        return;
    }

    // The colour is captured before s may take over e's colour below.
    bool s_red = s->color == RB_RED;
    rbtree_node *s_parent = node_at(paddr, s->parent_off);
    if (s_parent->left_off == s_off)
        s_parent->left_off = t_off;
    else
        s_parent->right_off = t_off;

    // If t is the sentinel, this write gives delete_fixup a parent to climb from.
    if (s == e) {
        t->parent_off = e->parent_off;
    } else {
        // When s is e's direct right child, the write above already stored t in e->right_off. That
        // value is copied into s->right_off next, so t's parent must be s.
        t->parent_off = s->parent_off == e_off ? s_off : s->parent_off;
        s->left_off = e->left_off;
        s->right_off = e->right_off;
        s->parent_off = e->parent_off;
        s->color = e->color;
        replace_child(paddr, &holder->root_off, nil, e, e->parent_off, s_off);
        if (s->left_off != nil_off)
            node_at(paddr, s->left_off)->parent_off = s_off;
        if (s->right_off != nil_off)
            node_at(paddr, s->right_off)->parent_off = s_off;
    }
    clear_head(e);

    // Removing a red entry leaves black counts unchanged. Removing a black one leaves t's paths
    // one black short.
    if (!s_red)
        delete_fixup(paddr, holder, t);
}
