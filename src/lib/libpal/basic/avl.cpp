// AVL tree over the memory layer's allocation managers: nodes come from a
// slab, copied keys and text values from a pool, so freeing the tree is
// freeing two managers. Balance is height(right) - height(left); insert and
// delete report upwards whether the subtree's height changed and repair it
// with single or double rotations.
#include <algorithm>
#include <cstring>
#include <memory>

#include "basic/pl_basic.h"
#include "memory/pl_mem.h"

namespace {

void avl_default_free(void *, void *value)
{
    os_free(value);
}

// A caller's cmp_fn overrides the key flags. Without either, the pointer values themselves are
// ordered as unsigned integers, so NULL is an ordinary key there. The order must stay the same
// while nodes are stored, or lookups take the wrong branch.
int avl_cmp(const pl_avl *avl, const void *a, const void *b)
{
    if (avl->cmp_fn) return avl->cmp_fn(a, b);
    if (avl->flags & (PL_MAP_KEY_STR_COPY | PL_MAP_KEY_STR))
        return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
    uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y;
}

void avl_release_key(pl_avl *avl, const void *key)
{
    if ((avl->flags & PL_MAP_KEY_STR_COPY) && key) mem_pool_mgr_item_free(avl->hpool, const_cast<void *>(key));
}

// The first matching flag decides, so a pool copy is not passed to os_free even if PL_MAP_VAL_FREE
// is set too. With none of these flags the value stays the caller's.
void avl_release_value(pl_avl *avl, void *value)
{
    if (!value) return;
    if (avl->flags & PL_MAP_VAL_STR_COPY)
        mem_pool_mgr_item_free(avl->hpool, value);
    else if (avl->flags & PL_MAP_VAL_FREE)
        os_free(value);
    else if (avl->flags & PL_MAP_VAL_FREE_USER)
        avl->free_fn(avl->user, value);
}

// Needs a right child. x's balance must be updated first, because y's formula reads the new one.
// With x at 2 and y at 1 both end at 0; with y at 0, possible after a delete, x ends at 1 and y at
// -1, and the height is unchanged.
pl_avl_node *rot_left(pl_avl_node *x)
{
    pl_avl_node *y = x->right;
    x->right = y->left;
    y->left = x;
    x->balance = x->balance - 1 - std::max(y->balance, 0);
    y->balance = y->balance - 1 + std::min(x->balance, 0);
    return y;
}

// Mirror of rot_left, with the same order of updates: x at -2 and y at -1 both end at 0.
pl_avl_node *rot_right(pl_avl_node *x)
{
    pl_avl_node *y = x->left;
    x->left = y->right;
    y->right = x;
    x->balance = x->balance + 1 - std::min(y->balance, 0);
    y->balance = y->balance + 1 + std::max(x->balance, 0);
    return y;
}

// The caller must store the returned node, as the subtree's root may change. A child leaning the
// other way is rotated first: with n at -2 and its left child at 1, rot_right alone would leave
// the new root at 2, still out of balance.
pl_avl_node *rebalance(pl_avl_node *n)
{
    if (n->balance < -1) {
        if (n->left->balance > 0) n->left = rot_left(n->left);
        return rot_right(n);
    }
    if (n->balance > 1) {
        if (n->right->balance < 0) n->right = rot_right(n->right);
        return rot_left(n);
    }
    return n;
}

// After the left subtree lost one level; *shrunk tells whether n's did too.
pl_avl_node *left_shrunk(pl_avl_node *n, bool *shrunk)
{
    n->balance++;
    // Now 1 means it was level, so the right side still holds the height. A result of 0 means the
    // taller side shrank, and *shrunk stays true as it came in.
    if (n->balance == 1) {
        *shrunk = false;
    } else if (n->balance == 2) {
        // The rotation loses a level unless the right child was level; then the new root ends at
        // -1 and the ancestors need no repair.
        n = rebalance(n);
        *shrunk = n->balance == 0;
    }
    return n;
}

pl_avl_node *right_shrunk(pl_avl_node *n, bool *shrunk)
{
    n->balance--;
    if (n->balance == -1) {
        *shrunk = false;
    } else if (n->balance == -2) {
        n = rebalance(n);
        *shrunk = n->balance == 0;
    }
    return n;
}

// State shared by the whole descent of one avl_set. With added and failed both false, an existing
// key had its value replaced.
struct avl_ins {
    pl_avl *avl;
    const void *key; // already copied when the tree keeps copies
    void *value;     // likewise
    bool added;
    bool failed;
};

pl_avl_node *avl_insert(avl_ins *st, pl_avl_node *n, bool *grew)
{
    pl_avl *avl = st->avl;
    if (!n) {
        *grew = false;
        // Set ahead of the allocation because the check below returns at once on failure. The
        // parent then stores back the NULL it already had and, with *grew false, no balance
        // changes.
        st->failed = true;
        auto *node = static_cast<pl_avl_node *>(mem_mgr_malloc(avl->hslab, sizeof(pl_avl_node)));
        chk_assert_ret(node != NULL, NULL);
        st->failed = false;
        node->key = st->key;
        node->value = st->value;
        node->left = node->right = NULL;
        node->balance = 0;
        st->added = true;
        *grew = true;
        return node;
    }

    int r = avl_cmp(avl, st->key, n->key);
    if (r == 0) {
        // The new key is stored even for an equal one, so a tree that does not copy keys now
        // depends on the caller's latest pointer. With copies, st->key was duplicated beforehand
        // and survives this release.
        avl_release_key(avl, n->key);
        n->key = st->key;
        // Replacing a handed-over value by itself must not free what stays stored.
        if (n->value != st->value) avl_release_value(avl, n->value);
        n->value = st->value;
        *grew = false;
        return n;
    }
    if (r < 0) {
        n->left = avl_insert(st, n->left, grew);
        if (*grew) {
            n->balance--;
            // At 0 the new node filled the shorter side, so the height is unchanged; at -1 the
            // subtree grew and *grew stays true. Inserting 3, 2, 1 brings node 3 to -2, and one
            // right rotation puts 2 on top at the old height.
            if (n->balance == 0) {
                *grew = false;
            } else if (n->balance == -2) {
                n = rebalance(n);
                *grew = false;
            }
        }
    } else {
        n->right = avl_insert(st, n->right, grew);
        if (*grew) {
            n->balance++;
            if (n->balance == 0) {
                *grew = false;
            } else if (n->balance == 2) {
                n = rebalance(n);
                *grew = false;
            }
        }
    }
    return n;
}

// Unlinks the leftmost node of a non-empty subtree and puts its right child in its place. The node
// handed out keeps stale links, which avl_remove overwrites.
pl_avl_node *del_min(pl_avl_node *n, pl_avl_node **out, bool *shrunk)
{
    if (!n->left) {
        *out = n;
        *shrunk = true;
        return n->right;
    }
    n->left = del_min(n->left, out, shrunk);
    return *shrunk ? left_shrunk(n, shrunk) : n;
}

pl_avl_node *del_max(pl_avl_node *n, pl_avl_node **out, bool *shrunk)
{
    if (!n->right) {
        *out = n;
        *shrunk = true;
        return n->left;
    }
    n->right = del_max(n->right, out, shrunk);
    return *shrunk ? right_shrunk(n, shrunk) : n;
}

// Only unlinks: the node goes out through found for avl_del to release. On a miss found is left
// untouched, so it must start as NULL.
pl_avl_node *avl_remove(pl_avl *avl, pl_avl_node *n, const void *key, pl_avl_node **found, bool *shrunk)
{
    if (!n) {
        *shrunk = false;
        return NULL;
    }
    int r = avl_cmp(avl, key, n->key);
    if (r < 0) {
        n->left = avl_remove(avl, n->left, key, found, shrunk);
        return *shrunk ? left_shrunk(n, shrunk) : n;
    }
    if (r > 0) {
        n->right = avl_remove(avl, n->right, key, found, shrunk);
        return *shrunk ? right_shrunk(n, shrunk) : n;
    }

    *found = n;
    if (!n->left || !n->right) {
        *shrunk = true;
        return n->left ? n->left : n->right;
    }
    // Two children: the in-order neighbour from the taller side takes n's place.
    pl_avl_node *s;
    // s takes over n's balance as it was before the removal, and the shrink helper then corrects
    // it. Taking from the taller side turns 1 into 0, so no rotation is needed at this node. Nodes
    // are relinked rather than their contents copied.
    if (n->balance > 0) {
        pl_avl_node *right = del_min(n->right, &s, shrunk);
        s->left = n->left;
        s->right = right;
        s->balance = n->balance;
        return *shrunk ? right_shrunk(s, shrunk) : s;
    }
    pl_avl_node *left = del_max(n->left, &s, shrunk);
    s->left = left;
    s->right = n->right;
    s->balance = n->balance;
    return *shrunk ? left_shrunk(s, shrunk) : s;
}

// Cleans up a half-built tree in avl_new. The zeroed allocation makes a manager not yet created
// read as NULL.
struct avl_new_guard {
    void operator()(pl_avl *avl) const
    {
        if (avl->hslab) mem_mgr_free(avl->hslab);
        if (avl->hpool) mem_pool_mgr_free(avl->hpool);
        os_free(avl);
    }
};

// Stacks n and its descendants on the side visited first, leaving the next node in order on top.
void iter_push_spine(pl_avl_iter *it, pl_avl_node *n)
{
    while (n) {
        pl_assert(it->depth < PL_AVL_ITER_DEPTH);
        it->stack[it->depth++] = n;
        n = it->dir ? n->right : n->left;
    }
}

} // namespace

pl_avl *avl_new(const pl_map_opt *opt)
{
    auto *avl = static_cast<pl_avl *>(os_zalloc(sizeof(pl_avl)));
    chk_assert_ret(avl != NULL, NULL);
    std::unique_ptr<pl_avl, avl_new_guard> guard(avl);

    // Without options the keys are compared as pointers and the tree owns neither keys nor values.
    void *ctx = opt ? opt->alloc_ctx : NULL;
    avl->hslab = mem_slab_mgr_init(0, ctx, sizeof(pl_avl_node));
    chk_assert_ret(avl->hslab != NULL, NULL);
    avl->hpool = mem_pool_mgr_init(0, ctx);
    chk_assert_ret(avl->hpool != NULL, NULL);

    avl->free_fn = avl_default_free;
    if (opt) {
        avl->flags = static_cast<uint32_t>(opt->flags);
        avl->cmp_fn = opt->cmp_fn;
        if (opt->free_fn) avl->free_fn = opt->free_fn;
        avl->user = opt->user;
    }
    return guard.release();
}

// True means a new key was added. False covers a replaced value as well as a failure, so it does
// not tell whether the value is stored.
bool avl_set(pl_avl *avl, const void *key, void *value)
{
    if (!avl) return false;
    if ((avl->flags & (PL_MAP_KEY_STR_COPY | PL_MAP_KEY_STR)) && !key) return false;

    // Copies first: a failure leaves the tree as it was.
    avl_ins st{avl, key, value, false, false};
    if (avl->flags & PL_MAP_KEY_STR_COPY) {
        st.key = mem_pool_mgr_strdup(avl->hpool, static_cast<const char *>(key));
        if (!st.key) return false;
    }
    if ((avl->flags & PL_MAP_VAL_STR_COPY) && value) {
        st.value = mem_pool_mgr_strdup(avl->hpool, static_cast<const char *>(value));
        if (!st.value) {
            avl_release_key(avl, st.key);
            return false;
        }
    }

    bool grew = false;
    avl->root = avl_insert(&st, avl->root, &grew);
    if (st.failed) {
        // Only copies made here are undone; a value that was to be handed over remains the
        // caller's after a failure.
        avl_release_key(avl, st.key);
        if (avl->flags & PL_MAP_VAL_STR_COPY) avl_release_value(avl, st.value);
        return false;
    }
    if (st.added) avl->count++;
    return st.added;
}

// NULL also comes back for a key stored with a NULL value.
void *avl_get(pl_avl *avl, const void *key)
{
    if (!avl) return NULL;
    if ((avl->flags & (PL_MAP_KEY_STR_COPY | PL_MAP_KEY_STR)) && !key) return NULL;
    pl_avl_node *n = avl->root;
    while (n) {
        int r = avl_cmp(avl, key, n->key);
        if (r == 0) return n->value;
        n = r < 0 ? n->left : n->right;
    }
    return NULL;
}

bool avl_del(pl_avl *avl, const void *key)
{
    if (!avl) return false;
    if ((avl->flags & (PL_MAP_KEY_STR_COPY | PL_MAP_KEY_STR)) && !key) return false;
    pl_avl_node *found = NULL;
    bool shrunk = false;
    avl->root = avl_remove(avl, avl->root, key, &found, &shrunk);
    if (!found) return false;
    // The search is over by now, so key may be the stored key's own pointer.
    avl_release_key(avl, found->key);
    avl_release_value(avl, found->value);
    mem_mgr_item_free(avl->hslab, found);
    avl->count--;
    return true;
}

void avl_free(pl_avl *avl)
{
    if (!avl) return;
    pl_avl_iter it;
    avl_iter_init(&it, avl, 0);
    // The walk has finished with a node once it hands it out, so it can go.
    while (pl_avl_node *n = avl_iter_next(&it)) {
        avl_release_value(avl, n->value);
        mem_mgr_item_free(avl->hslab, n);
    }
    // Copied keys were not released one by one in the walk; they go with the pool.
    mem_mgr_free(avl->hslab);
    mem_pool_mgr_free(avl->hpool);
    os_free(avl);
}

// A non-zero dir walks from the greatest key down, and a NULL tree gives an empty walk. The stack
// holds node pointers, so inserting or deleting during a walk can invalidate it.
void avl_iter_init(pl_avl_iter *it, pl_avl *avl, int dir)
{
    it->depth = 0;
    it->dir = dir ? 1 : 0;
    if (avl) iter_push_spine(it, avl->root);
}

pl_avl_node *avl_iter_next(pl_avl_iter *it)
{
    if (it->depth == 0) return NULL;
    pl_avl_node *n = it->stack[--it->depth];
    // The far child's spine is stacked before n is returned. With 2 over 1 and 3, the stack starts
    // as 2, 1; popping 1 adds nothing, popping 2 adds 3.
    iter_push_spine(it, it->dir ? n->left : n->right);
    return n;
}
