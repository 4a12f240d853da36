/*
 * Level-compressed prefix tries over 32- and 128-bit keys, one generic
 * implementation (struct lpc<K>) instantiated for both widths.
 *
 * Lookup descends by index bits, remembering the deepest node whose slen
 * says a shorter prefix may still be found below it; when the descent
 * fails it backtracks from there, clearing the lowest set bit of the index
 * taken at that node to reach the slot of the next shorter candidate.
 *
 * Rebalancing (resize) runs after every change of a leaf, from the
 * changed node up to the head: a node doubles while enough of its slots
 * are used and full, halves while too many are empty, and disappears when
 * at most one child is left. An inflation or halving builds the new node
 * (and any split or merged nodes) beside the old one and only then swaps
 * it in, so an allocation failure halfway leaves the trie untouched.
 */
#include "shm_lpctrie.h"

#include <cstring>
#include <type_traits>

#include "shm_log.h"
#include "shm_slab.h"

namespace {

template <typename K>
struct lpc {
    using N = lpctrie_node<K>;
    static constexpr unsigned KEYLENGTH = sizeof(K) * 8;
    /* Wide enough to shift by any reachable bits without overflow. */
    using wide = std::conditional_t<sizeof(K) == 4, uint64_t, K>;
    /* A node of more slots could never be allocated from a segment. */
    static constexpr unsigned MAX_NODE_BITS = 32;
    static constexpr unsigned INFLATE_MAX = 10;
    static constexpr unsigned HALVE_MAX = 10;

    /* ---- record access ------------------------------------------------ */

    static N *at(const void *paddr, uint64_t off)
    {
        return off == LPCTRIE_NONE ? nullptr : static_cast<N *>(_lfof_(paddr, off));
    }
    static lpctrie_alias *alias_at(const void *paddr, uint64_t off)
    {
        return off == LPCTRIE_NONE ? nullptr : static_cast<lpctrie_alias *>(_lfof_(paddr, off));
    }
    static uint64_t off_of(const void *paddr, const void *p)
    {
        return p ? shm_off(paddr, p) : LPCTRIE_NONE;
    }
    static N *parent(const void *paddr, const N *n) { return at(paddr, n->parent_off); }
    static N *child(const void *paddr, const N *n, uint64_t i)
    {
        return at(paddr, n->children_off[i]);
    }

    static bool is_head(const N *n) { return n->pos >= KEYLENGTH; }
    /* Only for nodes below the head, which also has no bits. */
    static bool is_leaf(const N *n) { return n->bits == 0; }

    /* Index bits of key at n (n below the head). */
    static K index_of(K key, const N *n) { return (key ^ n->key) >> n->pos; }
    static K get_index(K key, const N *n) { return is_head(n) ? 0 : index_of(key, n); }
    /* Whether an index selects one of the 2^bits slots. */
    static bool fits(K index, unsigned bits) { return ((wide)index >> bits) == 0; }

    static uint64_t child_length(const N *n) { return (1ULL << n->bits) & ~1ULL; }

    /* x is an internal node that skips no key bits below tn. */
    static bool is_full(const N *tn, const N *x)
    {
        return x && x->bits && x->pos + x->bits == tn->pos;
    }

    static uint8_t mask_slen(K mask)
    {
        unsigned ones = 0;
        for (; mask; mask &= mask - 1)
            ones++;
        return (uint8_t)(KEYLENGTH - ones);
    }

    static unsigned top_bit(K x)
    {
        if constexpr (sizeof(K) == 4) {
            return 31 - __builtin_clz(x);
        } else {
            uint64_t hi = (uint64_t)(x >> 64);
            return hi ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll((uint64_t)x);
        }
    }

    /* ---- slots and counters --------------------------------------------- */

    static void put_child(void *paddr, N *parent_node, uint64_t i, N *n)
    {
        SHM_BUG_ON(i >= child_length(parent_node), "./shm_lpctrie");
        N *old = child(paddr, parent_node, i);

        /* empty_children wraps to 0 for a node of 2^KEYLENGTH slots; the
         * carry lives in full_children. */
        if (old && !n) {
            if (++parent_node->empty_children == 0)
                parent_node->full_children++;
        }
        if (!old && n) {
            if (parent_node->empty_children == 0)
                parent_node->full_children--;
            parent_node->empty_children--;
        }
        bool wasfull = is_full(parent_node, old);
        bool isfull = is_full(parent_node, n);
        if (wasfull && !isfull)
            parent_node->full_children--;
        else if (!wasfull && isfull)
            parent_node->full_children++;

        if (n && parent_node->slen < n->slen)
            parent_node->slen = n->slen;
        parent_node->children_off[i] = off_of(paddr, n);
    }

    /* Puts n where a node with this key belongs in tp (head: top slot). */
    static void put_child_root(void *paddr, N *tp, K key, N *n)
    {
        if (is_head(tp))
            tp->children_off[0] = off_of(paddr, n);
        else
            put_child(paddr, tp, (uint64_t)index_of(key, tp), n);
    }

    static N *new_node(void *paddr, K key, unsigned pos, unsigned bits)
    {
        unsigned shift = pos + bits;
        SHM_BUG_ON(!bits || (shift > KEYLENGTH), "./shm_lpctrie");
        if (bits > MAX_NODE_BITS)
            return nullptr;

        N *tn = static_cast<N *>(slab_calloc_locked(paddr, lpctrie_tnode_size<K>(bits)));
        if (!tn)
            return nullptr;
        if (bits == KEYLENGTH)
            tn->full_children = 1;
        else
            tn->empty_children = (K)1 << bits;
        tn->key = shift < KEYLENGTH ? (K)((key >> shift) << shift) : 0;
        tn->pos = (uint8_t)pos;
        tn->bits = (uint8_t)bits;
        tn->slen = (uint8_t)pos;
        tn->parent_off = LPCTRIE_NONE;
        std::memset(tn->children_off, 0xFF, sizeof(uint64_t) << bits);
        return tn;
    }

    static void free_node(void *paddr, void *p) { slab_free_locked(paddr, p); }

    /* Frees a node built by a failed inflate/halve together with the new
     * nodes already hung below it (they name it as their parent; the old
     * children still name their old parents). */
    static void free_unlinked(void *paddr, N *tn)
    {
        for (uint64_t i = child_length(tn); i-- > 0;) {
            N *x = child(paddr, tn, i);
            if (x && x->parent_off == off_of(paddr, tn))
                free_node(paddr, x);
        }
        free_node(paddr, tn);
    }

    /* ---- suffix lengths --------------------------------------------------- */

    static void push_suffix(void *paddr, N *tn, uint8_t slen)
    {
        while (tn->slen < slen) {
            tn->slen = slen;
            tn = parent(paddr, tn);
        }
    }

    /* Recomputes tn's slen from its children. Only slot 0 can hold a
     * suffix of pos + bits or more, so the scan strides over slots that
     * cannot beat the best suffix found so far. */
    static uint8_t update_suffix(void *paddr, N *tn)
    {
        uint8_t s = tn->pos;
        uint8_t smax = (uint8_t)(tn->pos + tn->bits - 1);
        if (tn->slen < smax)
            smax = tn->slen;
        uint64_t stride = 2;
        uint64_t cl = child_length(tn);
        for (uint64_t i = 0; i < cl; i += stride) {
            N *x = child(paddr, tn, i);
            if (!x || x->slen <= s)
                continue;
            if (x->slen >= smax) {
                s = x->slen;
                break;
            }
            stride <<= (x->slen - s);
            s = x->slen;
            i &= ~(stride - 1);
        }
        tn->slen = s;
        return s;
    }

    static void node_pull_suffix(void *paddr, N *tn, uint8_t slen)
    {
        uint8_t ns = tn->slen;
        while (ns > tn->pos && ns > slen) {
            slen = update_suffix(paddr, tn);
            if (ns == slen)
                break;
            tn = parent(paddr, tn);
            ns = tn->slen;
        }
    }

    /* ---- rebalancing ------------------------------------------------------ */

    static void update_children(void *paddr, N *tn)
    {
        uint64_t self = off_of(paddr, tn);
        for (uint64_t i = child_length(tn); i-- > 0;) {
            N *x = child(paddr, tn, i);
            if (!x)
                continue;
            /* A node built in this operation already names tn; its own
             * children may still name the node they came from. */
            if (x->parent_off == self)
                update_children(paddr, x);
            else
                x->parent_off = self;
        }
    }

    static N *replace(void *paddr, N *head, N *old, N *tn)
    {
        N *tp = parent(paddr, old);
        tn->parent_off = off_of(paddr, tp);
        put_child_root(paddr, tp, tn->key, tn);
        update_children(paddr, tn);
        free_node(paddr, old);

        for (uint64_t i = child_length(tn); i-- > 0;) {
            N *x = child(paddr, tn, i);
            if (is_full(tn, x))
                resize(paddr, head, x);
        }
        return tp;
    }

    /* Doubles old's slots; returns old's parent, or nullptr (trie as it
     * was) when the segment is full. */
    static N *inflate(void *paddr, N *head, N *old)
    {
        N *tn = new_node(paddr, old->key, old->pos - 1u, old->bits + 1u);
        if (!tn)
            return nullptr;
        K m = (K)1 << tn->pos;

        for (uint64_t i = child_length(old); i-- > 0;) {
            N *x = child(paddr, old, i);
            if (!x)
                continue;
            if (!is_full(old, x)) {
                put_child(paddr, tn, (uint64_t)index_of(x->key, tn), x);
                continue;
            }
            if (x->bits == 1) {
                put_child(paddr, tn, 2 * i + 1, child(paddr, x, 1));
                put_child(paddr, tn, 2 * i, child(paddr, x, 0));
                continue;
            }
            /* Split x on the index bit that moves up into tn. */
            N *node1 = new_node(paddr, x->key | m, x->pos, x->bits - 1u);
            if (!node1) {
                free_unlinked(paddr, tn);
                return nullptr;
            }
            N *node0 = new_node(paddr, x->key, x->pos, x->bits - 1u);
            if (!node0) {
                free_node(paddr, node1);
                free_unlinked(paddr, tn);
                return nullptr;
            }
            uint64_t h = child_length(x) / 2;
            for (uint64_t t = h; t-- > 0;) {
                put_child(paddr, node1, t, child(paddr, x, h + t));
                put_child(paddr, node0, t, child(paddr, x, t));
            }
            node1->parent_off = node0->parent_off = off_of(paddr, tn);
            put_child(paddr, tn, 2 * i + 1, node1);
            put_child(paddr, tn, 2 * i, node0);
        }

        /* Committed: chain the absorbed full children through their
         * (now meaningless) parent links, to free them once tn is in. */
        uint64_t absorbed = LPCTRIE_NONE;
        for (uint64_t i = child_length(old); i-- > 0;) {
            N *x = child(paddr, old, i);
            if (is_full(old, x)) {
                x->parent_off = absorbed;
                absorbed = off_of(paddr, x);
            }
        }
        N *tp = replace(paddr, head, old, tn);
        while (absorbed != LPCTRIE_NONE) {
            N *x = at(paddr, absorbed);
            absorbed = x->parent_off;
            free_node(paddr, x);
        }
        return tp;
    }

    /* Halves old's slots; returns old's parent, or nullptr (trie as it
     * was) when the segment is full. */
    static N *halve(void *paddr, N *head, N *old)
    {
        N *tn = new_node(paddr, old->key, old->pos + 1u, old->bits - 1u);
        if (!tn)
            return nullptr;

        for (uint64_t i = child_length(old); i >= 2; i -= 2) {
            N *node1 = child(paddr, old, i - 1);
            N *node0 = child(paddr, old, i - 2);
            if (!node1 || !node0) {
                put_child(paddr, tn, (i - 2) / 2, node1 ? node1 : node0);
                continue;
            }
            N *inode = new_node(paddr, node0->key, old->pos, 1);
            if (!inode) {
                free_unlinked(paddr, tn);
                return nullptr;
            }
            put_child(paddr, inode, 1, node1);
            put_child(paddr, inode, 0, node0);
            inode->parent_off = off_of(paddr, tn);
            put_child(paddr, tn, (i - 2) / 2, inode);
        }
        return replace(paddr, head, old, tn);
    }

    /* Removes tn, which has at most one child, lifting that child. */
    static N *collapse(void *paddr, N *tn)
    {
        N *x = nullptr;
        for (uint64_t i = child_length(tn); !x && i > 0;)
            x = child(paddr, tn, --i);
        N *tp = parent(paddr, tn);
        put_child_root(paddr, tp, tn->key, x);
        if (x)
            x->parent_off = off_of(paddr, tp);
        free_node(paddr, tn);
        return tp;
    }

    static bool should_inflate(const N *tp, const N *tn)
    {
        K cl = (K)child_length(tn);
        K used = tn->full_children + cl - tn->empty_children;
        K threshold = cl * (K)(is_head(tp) ? 30 : 50);
        return used >= 2 && tn->pos > 0 && 50 * used >= threshold;
    }

    static unsigned halve_threshold(const N *tp) { return is_head(tp) ? 15 : 25; }

    static K collapse_used(const N *tn)
    {
        K used = (K)child_length(tn) - tn->empty_children;
        if (tn->bits == KEYLENGTH && tn->full_children)
            used += 1;
        return used;
    }

    /* Rebalances tn; returns the node that is now its parent. */
    static N *resize(void *paddr, N *head, N *tn)
    {
        N *node = tn;
        N *parent_node = parent(paddr, tn);
        uint64_t cindex = (uint64_t)get_index(tn->key, parent_node);
        SHM_BUG_ON(node != _lfof_(paddr, parent_node->children_off[cindex]), "./shm_lpctrie");

        N *tp = parent_node;
        unsigned inflations = 0;
        while (inflations < INFLATE_MAX && should_inflate(tp, tn)) {
            N *r = inflate(paddr, head, tn);
            if (!r)
                break;
            tp = r;
            inflations++;
            tn = child(paddr, tp, cindex);
        }
        tp = parent(paddr, tn);
        if (inflations)
            return tp;

        for (unsigned halvings = 0;; halvings++) {
            K cl = (K)child_length(tn);
            K used = cl - tn->empty_children;
            if (used < 2)
                break;
            if (tn->bits < 2)
                return parent(paddr, tn);
            if (100 * used >= (K)halve_threshold(tp) * cl || halvings == HALVE_MAX)
                break;
            N *r = halve(paddr, head, tn);
            if (!r)
                break;
            tp = r;
            tn = child(paddr, tp, cindex);
        }

        if (collapse_used(tn) < 2)
            return collapse(paddr, tn);
        return parent(paddr, tn);
    }

    static void rebalance(void *paddr, N *head, N *tn)
    {
        while (!is_head(tn))
            tn = resize(paddr, head, tn);
    }

    /* ---- aliases ---------------------------------------------------------- */

    static lpctrie_alias *find_alias(const void *paddr, const N *l, uint8_t slen)
    {
        lpctrie_alias *a = alias_at(paddr, l->children_off[0]);
        while (a && a->slen < slen)
            a = alias_at(paddr, a->next_off);
        return a && a->slen == slen ? a : nullptr;
    }

    /* Links a (whose slen is not yet on the list) in ascending slen order. */
    static void link_alias(void *paddr, N *l, lpctrie_alias *a)
    {
        uint64_t *pprev = &l->children_off[0];
        while (*pprev != LPCTRIE_NONE && alias_at(paddr, *pprev)->slen < a->slen)
            pprev = &alias_at(paddr, *pprev)->next_off;
        a->next_off = *pprev;
        a->pprev_off = off_of(paddr, pprev);
        if (lpctrie_alias *next = alias_at(paddr, a->next_off))
            next->pprev_off = off_of(paddr, &a->next_off);
        *pprev = off_of(paddr, a);
    }

    static void unlink_alias(void *paddr, lpctrie_alias *a)
    {
        *static_cast<uint64_t *>(_lfof_(paddr, a->pprev_off)) = a->next_off;
        if (lpctrie_alias *next = alias_at(paddr, a->next_off))
            next->pprev_off = a->pprev_off;
        a->next_off = LPCTRIE_NONE;
        a->pprev_off = LPCTRIE_NONE;
    }

    /* ---- operations ------------------------------------------------------- */

    /* The leaf holding key, or nullptr; *tp is the node whose slot was
     * examined last. */
    static N *find_node(const void *paddr, N *head, K key, N **tp)
    {
        N *pn = head;
        uint64_t index = 0;
        for (;;) {
            N *x = child(paddr, pn, index);
            *tp = pn;
            if (!x)
                return nullptr;
            K i = index_of(key, x);
            if (!fits(i, x->bits))
                return nullptr;
            if (is_leaf(x))
                return x;
            pn = x;
            index = (uint64_t)i;
        }
    }

    static N *create(void *paddr)
    {
        N *head = static_cast<N *>(slab_calloc_locked(paddr, lpctrie_leaf_size<K>));
        if (!head)
            return nullptr;
        head->pos = KEYLENGTH;
        head->slen = KEYLENGTH;
        head->parent_off = LPCTRIE_NONE;
        head->children_off[0] = LPCTRIE_NONE;
        return head;
    }

    static uint64_t find(const void *paddr, const N *head, K key)
    {
        const N *n = at(paddr, head->children_off[0]);
        const N *pn = head;
        uint64_t cindex = 0;
        uint64_t c;

        if (!n)
            return LPCTRIE_NONE;

        /* Exact descent while the key's index bits select a slot. */
        for (;;) {
            K i = index_of(key, n);
            if (!fits(i, n->bits))
                break;
            if (is_leaf(n))
                goto leaf;
            if (n->pos < n->slen) {
                pn = n;
                cindex = (uint64_t)i;
            }
            c = n->children_off[(uint64_t)i];
            if (c == LPCTRIE_NONE)
                goto backtrack;
            n = at(paddr, c);
        }

        for (;;) {
            /* Prefix descent: only slot 0 can hold a shorter prefix that
             * still contains the key. */
            if (((key ^ n->key) & (n->key | (K)(K(0) - n->key))) != 0 || n->slen == n->pos)
                goto backtrack;
            if (is_leaf(n))
                goto leaf;
            c = n->children_off[0];
            if (c != LPCTRIE_NONE) {
                n = at(paddr, c);
                continue;
            }

        backtrack:
            do {
                while (cindex == 0) {
                    if (is_head(pn))
                        return LPCTRIE_NONE;
                    K pkey = pn->key;
                    pn = parent(paddr, pn);
                    if (is_head(pn))
                        return LPCTRIE_NONE;
                    cindex = (uint64_t)index_of(pkey, pn);
                }
                cindex &= cindex - 1;
                c = pn->children_off[cindex];
            } while (c == LPCTRIE_NONE);
            n = at(paddr, c);
            continue;

        leaf:
            K d = key ^ n->key;
            for (const lpctrie_alias *a = alias_at(paddr, n->children_off[0]); a;
                 a = alias_at(paddr, a->next_off)) {
                if (a->slen >= KEYLENGTH || (d >> a->slen) == 0)
                    return a->entry_off;
            }
            goto backtrack;
        }
    }

    static int64_t insert(void *paddr, N *head, K key, K mask, uint64_t entry_off)
    {
        uint8_t slen = mask_slen(mask);
        N *tp;
        N *l = find_node(paddr, head, key, &tp);

        if (l) {
            if (lpctrie_alias *a = find_alias(paddr, l, slen)) {
                a->entry_off = entry_off;
                return 0;
            }
        }

        auto *a = static_cast<lpctrie_alias *>(slab_calloc_locked(paddr, sizeof(lpctrie_alias)));
        if (!a)
            return -1;
        a->next_off = LPCTRIE_NONE;
        a->pprev_off = LPCTRIE_NONE;
        a->slen = slen;
        a->entry_off = entry_off;

        if (l) {
            link_alias(paddr, l, a);
            if (l->slen < slen) {
                l->slen = slen;
                push_suffix(paddr, tp, slen);
            }
            return 0;
        }

        N *leaf = static_cast<N *>(slab_calloc_locked(paddr, lpctrie_leaf_size<K>));
        if (!leaf) {
            free_node(paddr, a);
            return -1;
        }
        leaf->key = key;
        leaf->slen = slen;
        leaf->parent_off = LPCTRIE_NONE;
        leaf->children_off[0] = off_of(paddr, a);
        a->pprev_off = off_of(paddr, &leaf->children_off[0]);

        /* The slot is taken by a node that does not hold the key: branch
         * at the highest bit in which the two differ. */
        if (N *n = child(paddr, tp, (uint64_t)get_index(key, tp))) {
            N *tn = new_node(paddr, key, top_bit(key ^ n->key), 1);
            if (!tn) {
                free_node(paddr, leaf);
                free_node(paddr, a);
                return -1;
            }
            tn->parent_off = off_of(paddr, tp);
            put_child(paddr, tn, (uint64_t)(index_of(key, tn) ^ 1), n);
            put_child_root(paddr, tp, key, tn);
            n->parent_off = off_of(paddr, tn);
            tp = tn;
        }

        push_suffix(paddr, tp, slen);
        leaf->parent_off = off_of(paddr, tp);
        if (is_head(tp)) {
            tp->children_off[0] = off_of(paddr, leaf);
            return 0;
        }
        put_child(paddr, tp, (uint64_t)index_of(key, tp), leaf);
        rebalance(paddr, head, tp);
        return 0;
    }

    static int64_t remove(void *paddr, N *head, K key, K mask)
    {
        uint8_t slen = mask_slen(mask);
        N *tp;
        N *l = find_node(paddr, head, key, &tp);
        if (!l)
            return -4;
        lpctrie_alias *a = find_alias(paddr, l, slen);
        if (!a)
            return -4;

        unlink_alias(paddr, a);
        /* A leaf that keeps other aliases keeps its suffix bounds: they
         * may be stale (too large), which costs lookups nothing but a
         * look at the leaf. */
        if (l->children_off[0] == LPCTRIE_NONE) {
            if (tp->slen == l->slen)
                node_pull_suffix(paddr, tp, tp->pos);
            put_child_root(paddr, tp, l->key, nullptr);
            free_node(paddr, l);
            rebalance(paddr, head, tp);
        }
        free_node(paddr, a);
        return 0;
    }
};

using lpc32 = lpc<uint32_t>;
using lpc128 = lpc<unsigned __int128>;

inline unsigned __int128 u128(uint64_t lo, uint64_t hi)
{
    return ((unsigned __int128)hi << 64) | lo;
}

} // namespace

lpctrie32_head *lpctrie32_create(void *paddr) { return lpc32::create(paddr); }
lpctrie128_head *lpctrie128_create(void *paddr) { return lpc128::create(paddr); }

int64_t lpctrie32_insert(void *paddr, lpctrie32_head *head, uint32_t key, uint32_t mask,
                         uint64_t entry_off)
{
    return lpc32::insert(paddr, head, key, mask, entry_off);
}

int64_t lpctrie128_insert(void *paddr, lpctrie128_head *head, uint64_t key_lo, uint64_t key_hi,
                          uint64_t mask_lo, uint64_t mask_hi, uint64_t entry_off)
{
    return lpc128::insert(paddr, head, u128(key_lo, key_hi), u128(mask_lo, mask_hi), entry_off);
}

uint64_t lpctrie32_find(const void *paddr, const lpctrie32_head *head, uint32_t key)
{
    return lpc32::find(paddr, head, key);
}

uint64_t lpctrie128_find(const void *paddr, const lpctrie128_head *head, uint64_t key_lo,
                         uint64_t key_hi)
{
    return lpc128::find(paddr, head, u128(key_lo, key_hi));
}

int64_t lpctrie32_delete(void *paddr, lpctrie32_head *head, uint32_t key, uint32_t mask)
{
    return lpc32::remove(paddr, head, key, mask);
}

int64_t lpctrie128_delete(void *paddr, lpctrie128_head *head, uint64_t key_lo, uint64_t key_hi,
                          uint64_t mask_lo, uint64_t mask_hi)
{
    return lpc128::remove(paddr, head, u128(key_lo, key_hi), u128(mask_lo, mask_hi));
}
