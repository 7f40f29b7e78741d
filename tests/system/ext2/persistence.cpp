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

// One task's part of the file system, and what that should hold. Any task can work the latter out
// from the seed, by going through the same steps without doing them.
class workload {
public:
    workload(u32 seed, bool for_real) : seed_(seed), numbers_(seed * 7919), for_real_(for_real)
    {
        for (u32 index = 0; index < directories; ++index)
            run(sys::mkdir, directory(index).c_str(), 0755);
        for (u32 step = 0; step < steps; ++step) {
            take_step();
            contents_.remove_if([&](const std::string& bytes) { return links_to(&bytes) == 0; });
        }
    }

    void verify(volume* judged = nullptr) const
    {
        for (const auto& [path, bytes] : files_) {
            CHECK(contents_of(path.c_str()) == *bytes, "%s", path.c_str());
            CHECK_EQ(status_of(path.c_str()).link_count, links_to(bytes));
            if (judged)
                judged->expect_file(path.c_str(), *bytes);
        }
    }

private:
    static constexpr u32 directories = 2, names = 5;
    static constexpr u32 longest_write = 9000;

    std::string directory(u32 index) const { return formatted("%u-%u", seed_, index).c_str(); }

    size_t links_to(const std::string* bytes) const
    {
        return std::ranges::count_if(files_, [&](const auto& file) { return file.second == bytes; });
    }

    std::string any_path()
    {
        u32 name = numbers_.below(names);
        return directory(numbers_.below(directories)) + '/' + std::string(1 + 60 * name, 'a' + name);
    }

    // Mostly near the start, but now and then in the double-indirect tree of small blocks.
    u32 any_offset() { return numbers_.below(numbers_.below(20) ? 60 * KB : 290 * KB); }

    void run(auto call, auto... arguments) const
    {
        if (for_real_)
            REQUIRE(call(arguments...) >= 0);
    }

    void write(const std::string& path)
    {
        u32 offset = any_offset();
        std::string piece = noise(1 + numbers_.below(longest_write), numbers_.next());
        std::string*& bytes = files_[path];
        if (!bytes)
            bytes = &contents_.emplace_back();
        bytes->resize(std::max<size_t>(bytes->size(), offset + piece.size()));
        bytes->replace(offset, piece.size(), piece);
        if (for_real_) {
            descriptor file{sys::open(path.c_str(), O_WRONLY | O_CREAT, 0644)};
            REQUIRE_EQ(write_at(file, offset, piece), piece.size());
        }
    }

    void take_step()
    {
        enum action { truncate, link, rename, unlink, compare, or_else_write = 12 };
        std::string path = any_path(), other = any_path();
        if (!files_.contains(path))
            return write(path);
        std::string* bytes = files_[path];

        switch (numbers_.below(or_else_write)) {
        case truncate:
            bytes->resize(any_offset());
            return run(sys::truncate, path.c_str(), bytes->size());
        case link:
            if (files_.try_emplace(other, bytes).second)
                run(sys::link, path.c_str(), other.c_str());
            return;
        case rename:
            if (std::exchange(files_[other], bytes) != bytes)
                files_.erase(path);
            return run(sys::rename, path.c_str(), other.c_str());
        case unlink:
            files_.erase(path);
            return run(sys::unlink, path.c_str());
        case compare:
            if (for_real_)
                REQUIRE(contents_of(path.c_str()) == *bytes, "%s", path.c_str());
            return;
        default:
            return write(path);
        }
    }

    u32 seed_;
    random_numbers numbers_;
    bool for_real_;
    std::list<std::string> contents_;
    std::map<std::string, std::string*> files_;
};

// Takes all the memory but for what the workers need and a little, so that caches keep shrinking.
pid_t start_hoarder()
{
    constexpr long left_kb = 3800;
    long spare_kb = memory_figure("MemFree:") + memory_figure("Buffers:") + memory_figure("Cached:");
    pid_t hoarder = spawn([&] {
        size_t size = std::max(spare_kb - left_kb, 4L) * KB;
        memset(map_anonymous(size), 1, size);
        sys::kill(sys::getpid(), SIGSTOP);
    });
    wait_for(hoarder, WUNTRACED);
    return hoarder;
}

void work_on(image kind, const char* device, u32 first_seed)
{
    volume disk{kind, device};
    pid_t hoarder = start_hoarder();
    pid_t children[workers];
    for (u32 index = 0; index < workers; ++index)
        children[index] = spawn([&] { workload{first_seed + index, true}.verify(); });
    for (pid_t child : children)
        CHECK_EQ(wait_for(child), 0);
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
