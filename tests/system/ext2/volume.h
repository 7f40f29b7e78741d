// What the tests of ext2 share: a fresh file system to work on, and its way to the judges.
//
// The test disk is a row of shelves, each a file system and a note. The first is the work place of
// volumes on that disk, the next hold the fresh images, and the rest take what is handed in: after
// the run, `disk.sh judge` has e2fsck check those, and debugfs read the files that the note lists.
#pragma once

#include "abi/block.h"
#include "abi/ext2.h"
#include "support/harness.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

// By shelf.
enum class image {
    plain = 1,   // revision 0, one group of 2048 blocks of 1 KB, 512 inodes
    grouped = 2, // 16 groups of 256 blocks of 1 KB and 32 inodes; file types, sparse copies
    blocks_2k = 3,
    blocks_4k = 4,
};

constexpr const char* ram_disk = "/dev/ram1";
constexpr const char* slow_disk = "/dev/hda";
constexpr uid_t user = 100;

// A number on the disk.
struct field {
    u32 offset;
    u32 width;

    constexpr field operator+(u32 base) const { return {offset + base, width}; }
};

namespace super {
constexpr u32 start = 1024;
constexpr field block_count{start + 4, 4}, free_blocks{start + 12, 4}, free_inodes{start + 16, 4},
    block_shift{start + 24, 4}, fragment_shift{start + 28, 4}, blocks_per_group{start + 32, 4},
    inodes_per_group{start + 40, 4}, mount_count{start + 52, 2}, max_mount_count{start + 54, 2},
    magic{start + 56, 2}, state{start + 58, 2}, error_behaviour{start + 60, 2},
    check_time{start + 64, 4}, check_interval{start + 68, 4}, revision{start + 76, 4},
    inode_size{start + 88, 2}, compatible{start + 92, 4}, incompatible{start + 96, 4},
    read_only_compatible{start + 100, 4}, directory_preallocation{start + 205, 1};
constexpr u32 valid = 1, has_errors = 2;
} // namespace super

// The first group, when blocks are 1 KB.
namespace group {
constexpr u32 start = 2048;
constexpr field block_bitmap{start, 4}, inode_bitmap{start + 4, 4}, inode_table{start + 8, 4},
    free_blocks{start + 12, 2}, free_inodes{start + 14, 2};
} // namespace group

// These two are relative to their record.
namespace disk_inode {
constexpr field mode{0, 2}, size{4, 4}, links{26, 2}, flags{32, 4}, size_high{108, 4};
constexpr u32 single_indirect = 12, double_indirect = 13;

constexpr field slot(u32 index)
{
    return {40 + 4 * index, 4};
}
} // namespace disk_inode

namespace record {
constexpr field inode{0, 4}, length{4, 2}, name_length{6, 1}, type{7, 1};
constexpr u32 name_offset = 8;
} // namespace record

// Where things are in the plain image.
namespace plain {
constexpr u32 block_bitmap = 3, inode_bitmap = 4, inode_table = 5;
constexpr u32 free_blocks = 1966, free_inodes = 501, root_inode = 2;

constexpr u32 inode_at(u32 number)
{
    return inode_table * KB + (number - 1) * 128;
}
} // namespace plain

// Bytes that differ from place to place and from seed to seed.
inline std::string noise(size_t size, u32 seed)
{
    std::string bytes(size, 0);
    random_numbers numbers{seed};
    for (char& byte : bytes)
        byte = static_cast<char>(numbers.next() | 1);
    return bytes;
}

inline stat_record status_of(const char* path)
{
    stat_record status = {};
    CHECK_EQ(sys::lstat(path, &status), 0, "%s", path);
    return status;
}

inline fs_statistics figures()
{
    fs_statistics result = {};
    CHECK_EQ(sys::statfs("/mnt", &result), 0);
    return result;
}

inline std::string contents_of(const char* path)
{
    std::string bytes(status_of(path).size + 1, '?');
    bytes.resize(std::max(read_file(path, bytes), 0L));
    return bytes;
}

inline void put_file(const char* path, std::string_view bytes = "")
{
    REQUIRE_EQ(write_file(path, bytes), 0, "%s", path);
}

inline long write_at(int file, s64 position, std::string_view bytes)
{
    return sys::pwrite(file, bytes.data(), bytes.size(), position);
}

inline int try_open(const char* path, u32 flags)
{
    return descriptor{sys::open(path, flags, 0644)}.error();
}

inline u32 block_of(int file, u32 file_block)
{
    CHECK_EQ(sys::ioctl(file, FIBMAP, &file_block), 0);
    return file_block;
}

inline void become_user()
{
    REQUIRE_EQ(sys::setgid(user), 0);
    REQUIRE_EQ(sys::setuid(user), 0);
}

// What `cksum` prints first.
inline u32 checksum(std::string_view bytes)
{
    static constexpr auto table = [] {
        constexpr u32 polynomial = 0x04c11db7;
        std::array<u32, 256> remainders;
        for (u32 byte = 0; byte < remainders.size(); ++byte) {
            u32 value = byte << 24;
            for (int bit = 0; bit < 8; ++bit)
                value = value << 1 ^ (value >> 31 ? polynomial : 0);
            remainders[byte] = value;
        }
        return remainders;
    }();
    u32 sum = 0;
    auto add = [&](u8 byte) { sum = sum << 8 ^ table[sum >> 24 ^ byte]; };
    std::ranges::for_each(bytes, add);
    for (size_t size = bytes.size(); size > 0; size >>= 8)
        add(size);
    return ~sum;
}

// While it is mounted, on /mnt, its root is the working directory.
class volume : pinned {
public:
    struct unmounted {};

    volume(unmounted, image kind, const char* device = ram_disk)
        : device_(device), size_(kind == image::plain ? 2 * MB : largest)
    {
        if (try_open(slow_disk, O_RDONLY) != 0) {
            constexpr s32 a_plausible_time = 1'000'000'000;
            REQUIRE_EQ(sys::stime(&a_plausible_time), 0);
            REQUIRE_EQ(load_module("test_disk"), 0);
        }
        sys::umount("/mnt"); // in case an earlier case has failed
        copy(slow_disk, static_cast<u32>(kind) * shelf, device_, 0);
        clear_kernel_log();
    }

    explicit volume(image kind, const char* device = ram_disk, const char* options = nullptr)
        : volume(unmounted{}, kind, device)
    {
        REQUIRE_EQ(mount(options), 0);
    }

    ~volume() { unmount(); }

    long mount(const char* options = nullptr, u32 flags = 0)
    {
        long result = sys::mount(device_, "/mnt", "ext2", MS_MAGIC | flags, options);
        if (result == 0)
            mounted_ = sys::chdir("/mnt") == 0;
        return result;
    }

    long remount(u32 flags, const char* options = nullptr)
    {
        return mount(options, flags | MS_REMOUNT);
    }

    void unmount()
    {
        sys::chdir("/");
        if (std::exchange(mounted_, false))
            REQUIRE_EQ(sys::umount("/mnt"), 0);
    }

    // Afterwards nothing of it is in memory but what a mount reads.
    void mount_afresh(const char* options = nullptr, u32 flags = 0)
    {
        unmount();
        if (device_ == slow_disk)
            CHECK_EQ(sys::ioctl(descriptor{sys::open(device_, O_RDONLY)}, block_ioctl::flush), 0);
        REQUIRE_EQ(mount(options, flags), 0);
    }

    std::string bytes_at(u32 offset, size_t size) const
    {
        std::string bytes(size, 0);
        descriptor raw{sys::open(device_, O_RDONLY)};
        CHECK_EQ(sys::pread(raw, bytes.data(), size, offset), size);
        return bytes;
    }

    void patch_bytes(u32 offset, std::string_view bytes)
    {
        CHECK_EQ(write_at(descriptor{sys::open(device_, O_WRONLY)}, offset, bytes), bytes.size());
    }

    u32 peek(field where) const
    {
        u32 value = 0;
        memcpy(&value, bytes_at(where.offset, where.width).data(), where.width);
        return value;
    }

    void patch(field where, u32 value)
    {
        patch_bytes(where.offset, {reinterpret_cast<const char*>(&value), where.width});
    }

    // Has debugfs look for these bytes, too.
    void expect_file(const char* path, std::string_view bytes)
    {
        files_ += formatted("%s %u %u\n", path, checksum(bytes), bytes.size()).c_str();
    }

    // Unmounts it, and shelves it for the judges. The kernel must not have complained either.
    void hand_in(const char* label)
    {
        unmount();
        CHECK(!kernel_log().contains("EXT2-fs"), "%s", label);
        descriptor disk{sys::open(slow_disk, O_RDWR)};
        u32 place = first_result * shelf;
        for (char taken; sys::pread(disk, &taken, 1, place + largest) == 1 && taken;)
            place += shelf;
        copy(device_, 0, slow_disk, place);
        CHECK(write_at(disk, place + largest, label + ('\n' + files_)) > 0);
    }

private:
    static constexpr u32 largest = 4 * MB;
    static constexpr u32 shelf = largest + 64 * KB;
    static constexpr u32 first_result = 8;

    void copy(const char* from, u32 from_offset, const char* to, u32 to_offset) const
    {
        descriptor source{sys::open(from, O_RDONLY)};
        descriptor target{sys::open(to, O_WRONLY)};
        std::string piece(64 * KB, 0);
        for (u32 done = 0; done < size_; done += piece.size()) {
            REQUIRE_EQ(sys::pread(source, piece.data(), piece.size(), from_offset + done),
                       piece.size());
            REQUIRE_EQ(write_at(target, to_offset + done, piece), piece.size());
        }
        REQUIRE_EQ(sys::fsync(target), 0);
    }

    const char* device_;
    u32 size_;
    bool mounted_ = false;
    std::string files_;
};

// The names that one call of getdents gives.
inline std::vector<std::string> next_names(int directory, size_t room = 4 * KB)
{
    std::string records(room, 0);
    std::vector<std::string> names;
    long size = sys::getdents(directory, records.data(), room);
    for (long at = 0; at < size;) {
        auto* one = reinterpret_cast<const directory_record*>(&records[at]);
        names.emplace_back(one->name);
        at += one->length;
    }
    return names;
}

// Appends until the disk is full, and returns the last result.
inline long fill_disk(const char* path)
{
    descriptor file{sys::open(path, O_WRONLY | O_CREAT | O_APPEND, 0666)};
    std::string piece = noise(10'000, 1);
    long result;
    while ((result = sys::write(file, piece.data(), piece.size())) > 0) {
    }
    return result;
}
