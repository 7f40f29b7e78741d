// Winning memory back, and the settings that steer it. An administrator may store any values.
#pragma once

// Of all memory. Only `min` is used.
struct memory_percentages {
    int min, borrow, max;
};

struct kswapd_settings {
    int tries_base, tries_min;
    int swap_cluster; // swap transfers that may be in flight without a waiter
};

struct pagetable_cache_marks {
    int low, high;
};

extern int overcommit_memory;
extern memory_percentages buffermem;
extern memory_percentages pagecache;
extern kswapd_settings kswapd_tuning;
extern pagetable_cache_marks pagetable_cache;
extern int page_cluster; // a fault reads 2^page_cluster neighbouring pages

inline unsigned cluster_pages()
{
    constexpr int largest = 10;
    return 1U << (page_cluster < 0 ? 0 : page_cluster > largest ? largest : page_cluster);
}

// Frees one cached page that needs no write, if it finds one. Priority 0 searches hardest. Neither
// sleeps nor allocates.
bool shrink_page_cache(int priority, unsigned mask);

// Wakes `kswapd` and, if the mask allows waiting, reclaims. False when that won too little.
bool reclaim_for_allocation(unsigned mask);

void kswapd_boot_setup();
int kswapd(void* unused);
