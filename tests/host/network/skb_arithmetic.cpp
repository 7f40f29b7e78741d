// Socket buffer arithmetic against a model: random puts, pushes, pulls, reserves and trims, with
// clones, copies and copies with more headroom taken along the way.
// @source kernel/network/sockets/skb_layout.cpp

// The kernel's device numbers are narrower than the host's, and nothing here uses either.
#define dev_t kernel_dev_t
#include "kernel/network/sockets/skb_layout.h"
#undef dev_t

#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

// Called when a put runs past the end of the area. It must not return, and the death test matches
// its text on stderr. The length printed already includes the put.
void skb_over_panic(const skbuff& buffer, u32 length, const void*)
{
    fprintf(stderr, "skput:over: %u put:%u\n", buffer.len, length);
    abort();
}

void skb_under_panic(const skbuff& buffer, u32 length, const void*)
{
    fprintf(stderr, "skput:under: %u put:%u\n", buffer.len, length);
    abort();
}

namespace {

// What a buffer should be: its area's bytes, and where the data lies in it.
struct model {
    std::vector<u8> area;
    // An offset into the area, not a pointer, so one model serves a buffer and its copy at another
    // address.
    u32 data = 0;
    u32 len = 0;

    u32 headroom() const { return data; }
    // Cannot wrap as long as data + len stays within the area, which the test ensures by checking
    // the room before each put, push and reserve.
    u32 tailroom() const { return area.size() - data - len; }
};

// A buffer with an area of its own, or one shared with another.
struct buffer_under_test {
    // Shared, so the bytes live until the last buffer that points into them is gone.
    std::shared_ptr<std::vector<u8>> area;
    skbuff head;
};

// The area gets four bytes more than size. They lie past the buffer's end and are not part of its
// room.
buffer_under_test fresh(u32 size)
{
    buffer_under_test made;
    made.area = std::make_shared<std::vector<u8>>(size + sizeof(u32));
    skb_lay_out_fresh(made.head, made.area->data(), size);
    return made;
}

// A failed assertion leaves only this function, not the test that called it, so the caller has to
// look for failures itself.
void expect_matches(const skbuff& buffer, const model& expected, const char* step)
{
    SCOPED_TRACE(step);
    ASSERT_EQ(buffer.end - buffer.head, static_cast<long>(expected.area.size()));
    EXPECT_EQ(buffer.data - buffer.head, expected.data);
    EXPECT_EQ(buffer.len, expected.len);
    EXPECT_EQ(buffer.tail, buffer.data + buffer.len);
    EXPECT_EQ(buffer.headroom(), expected.headroom());
    EXPECT_EQ(buffer.tailroom(), expected.tailroom());
    EXPECT_EQ(std::vector<u8>(buffer.data, buffer.tail),
              std::vector<u8>(expected.area.begin() + expected.data,
                              expected.area.begin() + expected.data + expected.len));
}

TEST(skb_arithmetic, random_operations_agree_with_the_model)
{
    // A fixed seed gives the same operations on each run, so a failure can be repeated.
    std::mt19937 random{20261229};
    for (int round = 0; round < 200; ++round) {
        u32 size = (random() % 64 + 1) * SKB_AREA_STEP;
        buffer_under_test buffer = fresh(size);
        model expected{.area = std::vector<u8>(size)};
        std::vector<buffer_under_test> others;

        for (int step = 0; step < 100; ++step) {
            skbuff& head = buffer.head;
            // Goes up to size / 2 + 1, so an amount is often too big for the room or data at hand.
            // Steps that would stop the system are then skipped, while a pull is tried regardless.
            u32 amount = random() % (size / 2 + 2);
            switch (random() % 8) {
            case 0:
                if (amount <= expected.tailroom()) {
                    u8* at = skb_put(head, amount);
                    for (u32 index = 0; index < amount; ++index)
                        at[index] = expected.area[expected.data + expected.len + index] = random();
                    // Grows only after the loop, because the new bytes start at the old end of the
                    // data.
                    expected.len += amount;
                }
                break;
            case 1:
                if (amount <= expected.headroom()) {
                    u8* at = skb_push(head, amount);
                    // Moved before the bytes are written, the other way round from a put, because
                    // pushed bytes start at the new beginning.
                    expected.data -= amount;
                    expected.len += amount;
                    for (u32 index = 0; index < amount; ++index)
                        at[index] = expected.area[expected.data + index] = random();
                }
                break;
            case 2: {
                u8* result = skb_pull(head, amount);
                // A pull of more than there is returns null and must change nothing, which the
                // comparison after the switch confirms.
                if (amount > expected.len) {
                    EXPECT_EQ(result, nullptr);
                } else {
                    expected.data += amount;
                    expected.len -= amount;
                    EXPECT_EQ(result, head.data);
                }
                break;
            }
            case 3:
                // Reserving shifts an empty buffer's data and tail together, so it is done only
                // while there is no data.
                if (expected.len == 0 && amount <= expected.tailroom()) {
                    skb_reserve(head, amount);
                    expected.data += amount;
                }
                break;
            case 4:
                if (amount <= expected.len) {
                    skb_trim(head, amount);
                    // The amount is the length to keep, not the number of bytes to drop.
                    expected.len = amount;
                }
                break;
            case 5: {
                buffer_under_test clone{.area = buffer.area};
                skb_lay_out_clone(clone.head, head);
                EXPECT_TRUE(clone.head.is_clone && clone.head.cloned && head.cloned);
                EXPECT_EQ(clone.head.data, head.data);
                // The new clone is not in others yet, so the count is the earlier clones plus this
                // one and the original: 2 for the first clone.
                EXPECT_EQ(head.data_users(), static_cast<s32>(others.size()) + 2);
                expect_matches(clone.head, expected, "clone");
                others.push_back(std::move(clone));
                break;
            }
            case 6: {
                buffer_under_test copy = fresh(size);
                // Gives the copy a header pointer to carry over. It must end up at the same place
                // in the copy's own area, not point back into the old one.
                head.transport_header = head.data;
                skb_lay_out_copy(copy.head, head);
                EXPECT_TRUE(!copy.head.cloned && !copy.head.is_clone);
                EXPECT_EQ(copy.head.transport_header, copy.head.data);
                // The whole area is compared, with the room before and after the data, not just
                // the data.
                EXPECT_EQ(std::vector<u8>(copy.head.head, copy.head.end),
                          std::vector<u8>(head.head, head.end));
                expect_matches(copy.head, expected, "copy");
                break;
            }
            case 7: {
                u32 headroom = random() % 48;
                // Only the headroom changes size. With 64 bytes, 16 of them headroom, and 40
                // wanted, the copy needs 64 + 40 - 16 = 88, and the 48 bytes for data and tailroom
                // stay.
                u32 copy_size = head.truesize + headroom - head.headroom();
                buffer_under_test copy = fresh(copy_size);
                skb_lay_out_headroom_copy(copy.head, head, headroom);
                EXPECT_EQ(copy.head.headroom(), headroom);
                EXPECT_EQ(copy.head.tailroom(), expected.tailroom());
                EXPECT_EQ(std::vector<u8>(copy.head.data, copy.head.tail),
                          std::vector<u8>(head.data, head.tail));
                break;
            }
            }
            expect_matches(head, expected, "step");
            // Once buffer and model differ, each later step would fail as well, so the first
            // difference ends the test.
            if (testing::Test::HasFailure())
                return;
        }
    }
}

TEST(skb_arithmetic, fresh_areas_start_empty_with_one_user)
{
    // Even with size 0 the four extra bytes are allocated, so the buffer has a real address to
    // point at.
    buffer_under_test empty = fresh(0);
    EXPECT_EQ(empty.head.head, empty.head.end);
    EXPECT_EQ(empty.head.data_users(), 1);
    EXPECT_EQ(empty.head.truesize, 0U);
}

TEST(skb_arithmetic, overruns_stop_the_system)
{
    buffer_under_test buffer = fresh(32);
    skb_reserve(buffer.head, 8);
    // After the reserve, 24 of the 32 bytes are left, so 25 is one too many, as is a push of 9
    // into 8. Each death runs in a child process, so the buffer here is untouched and the last
    // push of exactly 8 still fits.
    EXPECT_DEATH(skb_put(buffer.head, 25), "skput:over: 25 put:25");
    EXPECT_DEATH(skb_push(buffer.head, 9), "skput:under: 9 put:9");
    EXPECT_EQ(skb_push(buffer.head, 8), buffer.head.head);
}

} // namespace
