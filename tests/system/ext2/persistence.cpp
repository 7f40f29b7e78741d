// Random work by several tasks that are short of memory, compared with what it should have left.
// @before bash $HERE/disk.sh make
// @disk
// @module test_disk
// @after bash $HERE/disk.sh judge
// @ram 16
// @seconds 400

#include "volume.h"

#include <list>
#include <map>

namespace {

constexpr u32 workers = 3;
constexpr u32 steps = 400;

constexpr u32 longest_write = 9000;
constexpr u32 farthest_offset = 290 * KB; // in the double-indirect tree of small blocks

// What was done to a file. Its bytes would take more memory than the tasks are to have.
class history {
public:
    void add_write(u32 offset, u32 size, u32 seed) { changes_.push_back({offset, size, seed}); }
    void add_truncation(u32 size) { changes_.push_back({size, 0, 0}); }

    // Lasts until the next call.
    std::string_view bytes() const
    {
        static char bytes[farthest_offset + longest_write];
        u32 length = 0;
        for (auto [offset, size, seed] : changes_) {
            if (offset > length)
                memset(bytes + length, 0, offset - length);
            if (size > 0)
                noise(size, seed).copy(bytes + offset, size);
            length = size > 0 ? std::max(length, offset + size) : offset;
        }
        return {bytes, length};
    }

private:
    struct change {
        u32 offset, size, seed;
    };

    std::vector<change> changes_;
};

bool file_holds(const char* path, std::string_view expected)
{
    descriptor file{sys::open(path, O_RDONLY)};
    char piece[7000];
    for (long count; (count = sys::read(file, piece, sizeof(piece))) != 0;) {
        if (count < 0 || !expected.starts_with({piece, static_cast<size_t>(count)}))
            return false;
        expected.remove_prefix(count);
    }
    return expected.empty();
}

// One task's part of the file system, and what that should hold. Any task can work the latter out
// from the seed, by going through the same steps without doing them.
class workload {
public:
    workload(u32 seed, bool for_real) : seed_(seed), numbers_(seed * 7919), for_real_(for_real)
    {
        for (u32 index = 0; index < directories; ++index)
            run(sys::mkdir, directory(index).c_str(), 0755);
        for (u32 step = 0; step < steps; ++step)
            take_step();
    }

    void verify(volume* judged = nullptr) const
    {
        for (const auto& [path, file] : names_) {
            std::string_view bytes = file->bytes();
            REQUIRE(file_holds(path.c_str(), bytes), "%s", path.c_str());
            CHECK_EQ(status_of(path.c_str()).link_count,
                     std::ranges::count(names_, file, &name_table::value_type::second));
            if (judged)
                judged->expect_file(path.c_str(), bytes);
        }
    }

private:
    using name_table = std::map<std::string, history*>;

    static constexpr u32 directories = 2, names = 5;

    std::string directory(u32 index) const { return formatted("%u-%u", seed_, index).c_str(); }

    std::string any_path()
    {
        u32 name = numbers_.below(names);
        return directory(numbers_.below(directories)) + '/' +
               std::string(1 + 60 * name, 'a' + name);
    }

    u32 any_offset() { return numbers_.below(numbers_.below(10) ? 60 * KB : farthest_offset); }

    void run(auto call, auto... arguments) const
    {
        if (for_real_)
            REQUIRE_EQ(call(arguments...), 0);
    }

    void write(const std::string& path, history& file)
    {
        u32 offset = any_offset(), size = 1 + numbers_.below(longest_write), seed = numbers_.next();
        file.add_write(offset, size, seed);
        if (for_real_) {
            descriptor opened{sys::open(path.c_str(), O_WRONLY | O_CREAT, 0644)};
            REQUIRE_EQ(write_at(opened, offset, noise(size, seed)), size);
        }
    }

    void take_step()
    {
        enum action { truncate, link, rename, unlink, compare, or_else_write = 12 };
        std::string path = any_path(), other = any_path();
        if (!names_.contains(path))
            return write(path, *(names_[path] = &files_.emplace_back()));
        history* file = names_[path];

        switch (numbers_.below(or_else_write)) {
        case truncate: {
            u32 size = any_offset();
            file->add_truncation(size);
            return run(sys::truncate, path.c_str(), size);
        }
        case link:
            if (names_.try_emplace(other, file).second)
                run(sys::link, path.c_str(), other.c_str());
            return;
        case rename:
            if (std::exchange(names_[other], file) != file)
                names_.erase(path);
            return run(sys::rename, path.c_str(), other.c_str());
        case unlink:
            names_.erase(path);
            return run(sys::unlink, path.c_str());
        case compare:
            REQUIRE(!for_real_ || file_holds(path.c_str(), file->bytes()), "%s", path.c_str());
            return;
        default:
            return write(path, *file);
        }
    }

    u32 seed_;
    random_numbers numbers_;
    bool for_real_;
    std::list<history> files_;
    name_table names_;
};

// Takes all the memory but for what the workers need and a little, so that caches keep shrinking.
pid_t start_hoarder()
{
    constexpr long left_kb = 2000;
    REQUIRE_EQ(write_file("/proc/sys/vm/overcommit_memory", "1\n"), 0);
    pid_t hoarder = spawn([] {
        constexpr size_t bite = 64 * KB;
        while (memory_figure("MemFree:") + memory_figure("Buffers:") + memory_figure("Cached:") >
               left_kb)
            memset(map_anonymous(bite), 1, bite);
        sys::kill(sys::getpid(), SIGSTOP);
    });
    wait_for(hoarder, WUNTRACED);
    return hoarder;
}

void work_on(image kind, const char* device, u32 first_seed)
{
    volume disk{kind, device};

    // Every free block now holds something that no file may show, and a RAM disk has its memory.
    fill_disk("litter");
    sys::sync();
    sys::unlink("litter");

    pid_t hoarder = start_hoarder();
    long reads = simulator("get disk.reads");
    pid_t children[workers];
    for (u32 index = 0; index < workers; ++index)
        children[index] = spawn([&] { workload{first_seed + index, true}.verify(); });
    for (pid_t child : children)
        REQUIRE_EQ(wait_for(child), 0);
    if (device == slow_disk)
        CHECK_RANGE(simulator("get disk.reads") - reads, 50, 100'000, "memory must be short");
    sys::kill(hoarder, SIGKILL);
    wait_for(hoarder);

    disk.mount_afresh();
    for (u32 index = 0; index < workers; ++index)
        workload{first_seed + index, false}.verify(&disk);
    disk.hand_in(formatted("random work from seed %u", first_seed));
}

} // namespace

TEST_CASE(on_the_slow_disk)
{
    work_on(image::grouped, slow_disk, 10);
    work_on(image::blocks_2k, slow_disk, 20);
    work_on(image::blocks_4k, slow_disk, 30);
}

TEST_CASE(on_a_ram_disk)
{
    work_on(image::grouped, ram_disk, 40);
    work_on(image::blocks_2k, ram_disk, 50);
    work_on(image::blocks_4k, ram_disk, 60);
}
