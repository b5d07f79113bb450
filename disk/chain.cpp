// Loop search over cluster chains, shared by both engines.
#include "disk/core.h"

u32 chain_loop_free_length(Volume& v, u32 first, u32 clusters, ChainNext next) {
    if (!is_heap_cluster(v, first)) return 0;
    // Brent's cycle search: the hare runs ahead, the tortoise jumps to it
    // whenever the stretch since the last jump doubles. A loop closing
    // within the first n clusters is met within 2n steps.
    u32 heap = v.layout.cluster_count;
    u64 limit = 2 * (u64)(clusters < heap ? clusters : heap) + 2;
    u32 tortoise = first, hare = next(v, first);
    u32 power = 1, lam = 1;
    for (u64 steps = 1; steps < limit && is_heap_cluster(v, hare); steps++) {
        if (tortoise == hare) {
            // The loop is lam long; it starts mu links from first.
            u32 a = first, b = first;
            for (u32 k = 0; k < lam; k++) b = next(v, b);
            u32 mu = 0;
            while (a != b) {
                a = next(v, a);
                b = next(v, b);
                mu++;
            }
            // A loop that closes beyond the clusters asked about is no
            // concern of theirs.
            return mu + lam < clusters ? mu + lam : 0;
        }
        if (power == lam) {
            tortoise = hare;
            power *= 2;
            lam = 0;
        }
        hare = next(v, hare);
        lam++;
    }
    return 0;
}
