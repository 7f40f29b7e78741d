// The random devices and the estimate of the pool's entropy.

#include "abi/random.h"
#include "support/terminal.h"

#include <algorithm>

namespace {

using namespace random_request;

struct pool_dump {
    entropy_header header;
    // One word more than the pool has. It starts as zero and shows whether a dump writes too far.
    u32 words[ENTROPY_POOL_WORDS + 1];
};

struct emptied_random : descriptor {
    emptied_random() : descriptor(sys::open("/dev/random", O_RDWR | O_NONBLOCK))
    {
        // The pool is shared by the whole system, so a test must first bring the estimate to a
        // known value.
        CHECK_EQ(sys::ioctl(*this, zero_estimate), 0);
    }

    int estimate() const { return ask(*this, get_estimate); }
};

} // namespace

TEST_CASE(reads_are_bounded_by_the_estimate)
{
    emptied_random random;
    CHECK_EQ(receive(random), failure(EAGAIN));
    CHECK_EQ(ready_events(random), POLLOUT);
    tell(random, add_to_estimate, 100);
    CHECK_EQ(ready_events(random), POLLIN | POLLRDNORM);
    // The estimate is in bits: 100 allow twelve bytes, which use 96 and leave 4.
    CHECK_EQ(receive(random, 64).size(), 12);
    CHECK_EQ(random.estimate(), 4);

    make_blocking(random);
    pid_t donor = after_ms(50, [&] { tell(random, add_to_estimate, 12); });
    // The 12 new bits join the 4 left over, and 16 make two bytes.
    CHECK_EQ(receive(random).size(), 2);
    wait_for(donor);
}

TEST_CASE(the_estimate_stays_in_bounds)
{
    // Each change applies to 50. 4047 would give 4097, one over the limit, and INT32_MAX would
    // overflow if it were added before the bounds are applied.
    constexpr std::pair<int, int> changes[] = {
        {100, 150}, {-100, 0}, {4047, 4096}, {INT32_MAX, 4096}, {INT32_MIN, 0}};
    for (auto [change, result] : changes) {
        emptied_random random;
        tell(random, add_to_estimate, 50);
        CHECK_EQ(tell(random, add_to_estimate, change), 0);
        CHECK_EQ(random.estimate(), result, "after %d", change);
    }

    // Eight times this count is 0 in a word.
    emptied_random random;
    tell(random, add_to_estimate, 100);
    // 512 MB times eight is 2^32. The request must still use up the estimate of 100, even though
    // the read itself faults.
    CHECK_EQ(sys::read(descriptor{sys::open("/dev/urandom", O_RDONLY)}, bad_pointer(), 512 * MB),
             -EFAULT);
    CHECK_EQ(random.estimate(), 0);
}

TEST_CASE(only_the_administrator_touches_the_pool)
{
    emptied_random random;
    as_ordinary_user([&] {
        for (unsigned request : {add_to_estimate, get_pool, add_entropy, zero_estimate, clear_pool})
            CHECK_EQ(tell(random, request, pool_dump{}), -EPERM, "%#x", request);
        CHECK_EQ(random.estimate(), 0);
    });
    CHECK_EQ(sys::ioctl(random, 0x1234), -EINVAL);
    CHECK_EQ(tell(random, get_pool, pool_dump{{.size = -1}}), -EINVAL);
    CHECK_EQ(tell(random, add_entropy, pool_dump{{-1, 8}}), -EINVAL);
    // Eight bytes that are said to be worth 40 bits.
    CHECK_EQ(tell(random, add_entropy, pool_dump{{40, 8}}), 0);

    // The header fills the last bytes of a page and its data would begin in the unmapped one. The
    // estimate must stay at the 40 from before and not become 80.
    auto* at_the_edge = reinterpret_cast<entropy_header*>(map_anonymous(8 * KB) + 4 * KB) - 1;
    sys::munmap(at_the_edge + 1, 4 * KB);
    *at_the_edge = {40, 8};
    CHECK_EQ(sys::ioctl(random, add_entropy, at_the_edge), -EFAULT);
    CHECK_EQ(random.estimate(), 40);
}

TEST_CASE(a_write_stirs_two_words_and_earns_nothing)
{
    emptied_random random;
    auto dump = [&] {
        // Asks for more words than there are. The answer must be cut to the pool's size, with the
        // spare word untouched.
        pool_dump pool{{.size = 1000}};
        CHECK_EQ(sys::ioctl(random, get_pool, &pool), 0);
        CHECK(pool.header.size == ENTROPY_POOL_WORDS && !pool.words[ENTROPY_POOL_WORDS]);
        CHECK_EQ(pool.header.entropy, 0);
        return pool;
    };
    CHECK_EQ(sys::ioctl(random, clear_pool), 0);
    pool_dump before = dump();
    CHECK_EQ(send(random, "12345"), 5);
    pool_dump after = dump();
    // Five bytes round up to two words, so two places in the cleared pool change and the rest
    // stay.
    for (int word = 0; word < ENTROPY_POOL_WORDS; ++word)
        CHECK_EQ(before.words[word] != after.words[word], word == 28 || word == 29, "word %d",
                 word);
}

TEST_CASE(urandom_never_runs_dry)
{
    std::string bytes = receive(descriptor{sys::open("/dev/urandom", O_RDONLY)}, 10000);
    REQUIRE_EQ(bytes.size(), 10000);
    // Even shares would be about 39 of each value, so the bounds are wide enough for chance but
    // not for a stuck or missing byte.
    for (int value = 0; value < 256; ++value)
        CHECK_RANGE(std::ranges::count(bytes, static_cast<char>(value)), 10, 80, "byte %d", value);
}
