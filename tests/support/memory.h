// Fixtures for tests of memory: pages with recognisable contents, and the kernel's figures.
#pragma once

#include "abi/swap_header.h"
#include "support/harness.h"

constexpr size_t page_size = 4 * KB;
constexpr unsigned read_write = PROT_READ | PROT_WRITE;
constexpr unsigned anonymous = MAP_PRIVATE | MAP_ANONYMOUS;

// Gives every page contents of its own. One word in each 256 bytes is enough to tell.
void stamp_pages(char* memory, size_t size, u32 seed);
bool pages_have_stamp(const char* memory, size_t size, u32 seed);

// Fresh private pages, stamped.
char* map_stamped(size_t size, u32 seed);

// The signal with which a child dies of the access, or 0.
int signal_on_load(const void* address);
int signal_on_store(void* address);

// A figure of /proc/self/status, such as "VmRSS:", in KB.
long own_figure(const char* label);

// The number of the caller's areas that overlap the range.
int areas_in(const void* start, size_t size);

// Free or freeable memory in KB.
long available_memory();

void set_limit(unsigned resource, u32 value);

// An ordinary user looks up `count` names that do not exist, each of which leaves a negative entry
// in the dentry cache: by stat, or by connecting a Unix socket to it.
enum class absent_name_lookup { stat, connect };
void look_up_absent_names(int count, absent_name_lookup how);

// The second figure of /proc/sys/fs/dentry-state.
long unused_dentries();
void set_vm_setting(const char* name, const char* value);

// Writes a header that offers all slots below `slots`, but for one if `bad_slot` is not negative.
void write_swap_header(const char* path, u32 slots, int bad_slot = -1,
                       u32 version = SWAP_HEADER_VERSION);
long used_swap();

// The pages read from swap, or written to it, since boot.
enum swap_direction { swap_in, swap_out };
long swap_transfers(swap_direction direction);

// Makes memory scarce until nearly all of the caller's pages are only in swap, with no copy left in
// the swap cache. For a 16 MB board.
void swap_self_out();

// Runs `attempt` with the first call of a kernel function failing, then the second, and so on until
// none does. `attempt` gives whether it succeeded, which the last one must.
template <typename Attempt>
void fail_each_call(const char* function, Attempt attempt)
{
    needs_simulator();
    for (int call = 1;; ++call) {
        char line[64];
        bounded_writer{line}.print("fail %s %d", function, call);
        simulator(line);
        bool succeeded = attempt();
        simulator("fail off");
        if (simulator("get failed") == 0) {
            CHECK(succeeded && call > 1, "failing %s", function);
            return;
        }
    }
}
