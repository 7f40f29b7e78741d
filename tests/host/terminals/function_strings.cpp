// The packed area of function-key strings, against a plain table of strings, with random changes.
// @sanitize

#include "kernel/terminals/console/function_strings.h"

#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Keeps a `function_string_area` and a plain table of strings side by side, makes the same change
// to both through `replace`, and compares them with `check`. The area starts in the test's own
// buffer; when a string no longer fits, it moves to memory from the test's allocator, which
// records the blocks it hands out. The table changes when the area reports success, so after a
// refusal `check` shows that the old strings are still there. This empty type is the guard that
// `replace` takes as its template argument.
struct no_guard {};

struct strings_under_test {
    // Filled once by the constructor and not resized after that, as the area holds pointers into
    // it.
    std::vector<u8> builtin;
    function_string_area area{};
    std::vector<std::string> model = std::vector<std::string>(function_string_area::slots);
    // Tells an empty string, which has its terminator in the area, from a slot without a string,
    // whose pointer is null.
    std::vector<bool> present = std::vector<bool>(function_string_area::slots);
    std::set<u8*> allocated;
    bool refuse = false;

    // Starts as the built-in area does: full, a few slots in use.
    explicit strings_under_test(std::initializer_list<std::pair<unsigned, std::string>> initial)
    {
        // The pairs must come in ascending slot order, as the bytes are laid down in the order of
        // the list but the pointers are dealt out by slot.
        for (auto& [slot, text] : initial) {
            builtin.insert(builtin.end(), text.begin(), text.end());
            builtin.push_back(0);
            model[slot] = text;
            present[slot] = true;
        }
        area.area = builtin.data();
        area.size = builtin.size();
        area.builtin = builtin.data();
        u8* next = builtin.data();
        for (unsigned slot = 0; slot < function_string_area::slots; ++slot) {
            if (!present[slot])
                continue;
            area.strings[slot] = next;
            next += model[slot].size() + 1;
        }
    }

    ~strings_under_test()
    {
        for (u8* block : allocated)
            delete[] block;
    }

    int replace(unsigned slot, const std::string& text)
    {
        auto allocate = [this](size_t size) -> u8* {
            if (refuse)
                return nullptr;
            u8* block = new u8[size];
            allocated.insert(block);
            return block;
        };
        auto release = [this](u8* block) {
            // The built-in buffer is never entered in the set, so an attempt to free it, or to
            // free a block twice, shows up here.
            EXPECT_EQ(allocated.erase(block), 1U) << "an area freed that was not allocated";
            delete[] block;
        };
        // The length leaves out the terminator, which `check` expects in the area.
        int result = area.replace<no_guard>(slot, reinterpret_cast<const u8*>(text.data()),
                                            text.size(), allocate, release);
        if (result == 0) {
            model[slot] = text;
            present[slot] = true;
        }
        return result;
    }

    // Every string reads back, in slot order, packed from the area's start.
    void check() const
    {
        const u8* expected_at = area.area;
        for (unsigned slot = 0; slot < function_string_area::slots; ++slot) {
            if (!present[slot]) {
                ASSERT_EQ(area.strings[slot], nullptr) << "slot " << slot;
                continue;
            }
            ASSERT_EQ(area.strings[slot], expected_at) << "slot " << slot;
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(area.strings[slot])), model[slot])
                << "slot " << slot;
            expected_at += model[slot].size() + 1;
        }
        ASSERT_EQ(area.first_free(), expected_at);
        ASSERT_LE(area.size - area.left, area.size);
    }
};

} // namespace

TEST(function_strings, the_strings_after_a_longer_one_move_and_read_back)
{
    strings_under_test strings{{0, "\033[[A"}, {1, "\033[[B"}, {29, "\033[P"}};
    // The area is full with 14 bytes, so 300 letters need a new one.
    EXPECT_EQ(strings.replace(1, std::string(300, 'z')), 0);
    strings.check();
    EXPECT_EQ(strings.replace(27, "new"), 0); // a slot without a string takes the next one's start
    strings.check();
    EXPECT_EQ(strings.replace(1, ""), 0); // shrinking stays in the area
    strings.check();
    EXPECT_EQ(strings.replace(255, "last"), 0);
    strings.check();
}

TEST(function_strings, a_refused_allocation_changes_nothing)
{
    strings_under_test strings{{0, "ab"}, {5, "cd"}};
    strings.refuse = true;
    // The six bytes of the area are in use, so the longer string needs memory, and -12 is -ENOMEM.
    EXPECT_EQ(strings.replace(0, std::string(50, 'x')), -12);
    strings.check();
    EXPECT_EQ(strings.replace(5, "c"), 0); // smaller needs no memory
    strings.check();
}

TEST(function_strings, random_changes_agree_with_a_plain_table)
{
    std::mt19937 random(7);
    strings_under_test strings{{0, "\033[[A"}, {3, "\033[[D"}, {20, "\033[1~"}, {29, "\033[P"}};
    for (int round = 0; round < 3000; ++round) {
        // Mostly the first 32 slots and short strings, so that slots are often replaced; now and
        // then a slot up to 255, or up to 510 letters to outgrow the area.
        unsigned slot = random() % 40 == 0 ? random() % 256 : random() % 32;
        size_t length = random() % 8 == 0 ? random() % 511 : random() % 12;
        std::string text(length, static_cast<char>('a' + random() % 26));
        strings.refuse = random() % 10 == 0;
        int result = strings.replace(slot, text);
        // A refusal matters when the string needs new memory; one that fits succeeds all the same.
        ASSERT_TRUE(result == 0 || (result == -12 && strings.refuse));
        strings.check();
    }
}
