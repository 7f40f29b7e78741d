// Broken invariants end the task that meets them, and the system goes on.
// @module core_scenes
// @allow Oops
// @match bad magic [0-9a-f]{8} \(should be [0-9a-f]{8}, creator c0[0-9a-f]{6}\), wq bug, forcing oops\.
// @match bad magic 0 \(should be [0-9a-f]{8}\), wq bug, forcing oops\.
// @match bad magic 0 \(should be [0-9a-f]{8}\), wq bug, forcing oops\.
// @match kernel BUG at .*core_scenes.cpp:[0-9]+!

#include "support/memory.h"
#include "support/tasks.h"

#include <array>

TEST_CASE(each_is_reported)
{
    for (const char* scene : {"copied_head", "wiped_entry", "wiped_semaphore", "bug"})
        CHECK_EQ(play_scene(scene), SIGSEGV, "%s", scene);
}

// The report's store to address 0 must not land in a page that the program has there.
TEST_CASE(a_page_at_address_0_is_left_alone)
{
    constexpr const char* path = "/tmp/page_zero";
    constexpr u32 pattern = 0xdeadbeef;
    int file = sys::open(path, O_CREAT | O_TRUNC | O_RDWR, 0600);
    REQUIRE(file >= 0);
    std::array<u32, page_size / sizeof(u32)> words;
    words.fill(pattern);
    REQUIRE_EQ(sys::write(file, words.data(), page_size), page_size);

    open_stage();
    CHECK_EQ(in_child([&] {
                 REQUIRE_EQ(sys::mmap(0, page_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                                      file, 0),
                            0);
                 *static_cast<volatile u32*>(nullptr) = pattern; // the page is there
                 act_scene("bug");
             }),
             SIGSEGV);
    CHECK_EQ(sys::pread(file, words.data(), sizeof(u32), 0), sizeof(u32));
    CHECK_EQ(words[0], pattern);
    sys::close(file);
}
