// Files and names on ext2, on a RAM disk.
// @before bash $TOP/tests/system/ext2/disk.sh make
// @disk
// @module test_disk

#include "support/cost.h"
#include "system/ext2/volume.h"

TEST_CASE(a_large_file)
{
    volume disk{image::plain};
    constexpr size_t piece_size = 16 * KB;
    constexpr unsigned pieces = MB / piece_size;
    std::string piece = noise(piece_size, 1);
    {
        descriptor file{sys::creat("file", 0644)};
        report_cost("ext2: write a new 1 MB file, a byte",
                    measure(pieces, [&] { sys::write(file, piece.data(), piece_size); }), MB, 3);
    }
    disk.mount_afresh();
    descriptor file{sys::open("file", O_RDONLY)};
    report_cost("ext2: cold read of 1 MB, a byte",
                measure(pieces, [&] { sys::read(file, piece.data(), piece_size); }), MB);
}

// The one free block is as far from the goal as can be. A search by bits would need 10,000 more.
TEST_CASE(the_last_free_block)
{
    volume disk{image::plain};
    fill_disk("full");
    fill_disk("rest");
    sys::truncate("full", status_of("full").size - KB);
    descriptor file{sys::creat("file", 0644)};
    report_cost("ext2: write into the last free block",
                measure(1, [&] { CHECK_EQ(write_at(file, 0, "x"), 1); }), 1, 8000);
}

TEST_CASE(many_names)
{
    volume disk{image::plain};
    constexpr unsigned count = 400;
    std::vector<std::string> names;
    for (unsigned index = 0; index < count; ++index)
        names.emplace_back(formatted("name%04u", index).c_str());
    auto for_each_name = [&](const char* label, auto action) {
        auto next = names.begin();
        report_cost(label, measure(count, [&] { action((next++)->c_str()); }), count);
    };

    for_each_name("ext2: create, of 400 names", [](const char* name) { try_open(name, O_CREAT); });
    disk.mount_afresh();
    for_each_name("ext2: cold look-up, of 400 names", status_of);
    for_each_name("ext2: unlink, of 400 names", sys::unlink);
}
