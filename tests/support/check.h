// Checks for test programs and test modules. A failed check prints what it saw, fails the test and
// lets the code go on. Each gives whether it held, and takes an optional printf-style note that
// says which row of a table it was about:
//
//     CHECK_EQ(sys::open(row.path, O_RDONLY), row.error, "opening %s", row.path);
#pragma once

#include <string_view>
#include <type_traits>

#ifdef MODULE
#include "core/printk.h"
#define TEST_PRINT printk
#else
#include "runtime/output.h"
#define TEST_PRINT(...) print_to(standard_error, __VA_ARGS__)
#endif

#define CHECK(condition, ...)                                                                      \
    CHECK_WITH(holds(CHECK_PLACE(#condition), static_cast<bool>(condition)), __VA_ARGS__)

// For two numbers, enumerators or pointers, or for two texts.
#define CHECK_EQ(actual, expected, ...)                                                            \
    CHECK_WITH(equal(CHECK_PLACE(#actual), actual, expected), __VA_ARGS__)

// Both ends are included.
#define CHECK_RANGE(actual, lowest, highest, ...)                                                  \
    CHECK_WITH(within(CHECK_PLACE(#actual), actual, lowest, highest), __VA_ARGS__)

#define CHECK_CONTAINS(text, part, ...)                                                            \
    CHECK_WITH(contains(CHECK_PLACE(#text), text, part), __VA_ARGS__)

#define CHECK_PLACE(expression) __FILE__ ":" CHECK_QUOTE(__LINE__) ": " expression
#define CHECK_QUOTE(text) CHECK_QUOTE_AS_IS(text)
#define CHECK_QUOTE_AS_IS(text) #text
#define CHECK_WITH(test, ...)                                                                      \
    checks::verdict(checks::test __VA_OPT__(                                                       \
        || (TEST_PRINT("    note: " __VA_ARGS__), TEST_PRINT("\n"), false)))

namespace checks {

#ifdef MODULE
inline void note_failure() {}
#else
void note_failure();

// Whether a check has failed in this process since the last call.
bool take_failure();
#endif

inline bool verdict(bool held)
{
    if (!held)
        note_failure();
    return held;
}

inline bool fail(const char* place)
{
    TEST_PRINT("CHECK FAILED %s\n", place);
    return false;
}

inline bool holds(const char* place, bool condition)
{
    return condition || fail(place);
}

inline void show(const char* label, unsigned long word)
{
    TEST_PRINT("    %s %ld (%#lx)\n", label, static_cast<long>(word), word);
}

inline void show(const char* label, std::string_view text)
{
    TEST_PRINT("    %s \"", label);
    for (unsigned char byte : text) {
        if (byte == '\n')
            TEST_PRINT("\\n");
        else if (byte < ' ' || byte > '~')
            TEST_PRINT("\\x%02x", byte);
        else
            TEST_PRINT("%c", byte);
    }
    TEST_PRINT("\"\n");
}

inline void show(const char* label, unsigned long long value)
{
    TEST_PRINT("    %s 0x%08lx%08lx\n", label, static_cast<unsigned long>(value >> 32),
               static_cast<unsigned long>(value));
}

template <typename T>
constexpr bool is_text = std::is_convertible_v<T, std::string_view> && !std::is_null_pointer_v<T>;

template <typename Common, typename T>
Common as(const T& value)
{
    if constexpr (std::is_same_v<Common, std::string_view> || std::is_arithmetic_v<T> ||
                  std::is_enum_v<T> || std::is_class_v<T>)
        return static_cast<Common>(value);
    else
        return reinterpret_cast<unsigned long>(+value);
}

template <typename Common>
Common as(std::nullptr_t)
{
    return 0;
}

// Words are compared bit for bit, so that a signed and an unsigned one may meet.
template <typename A, typename B>
using common_form =
    std::conditional_t<is_text<A> && is_text<B>, std::string_view,
                       std::conditional_t<(std::is_integral_v<A> && sizeof(A) > sizeof(long)) ||
                                              (std::is_integral_v<B> && sizeof(B) > sizeof(long)),
                                          unsigned long long, unsigned long>>;

template <typename Common>
bool same(const char* place, Common actual, Common expected)
{
    if (actual == expected)
        return true;
    fail(place);
    show("expected", expected);
    show("actual  ", actual);
    return false;
}

template <typename A, typename B>
bool equal(const char* place, const A& actual, const B& expected)
{
    using common = common_form<A, B>;
    return same(place, as<common>(actual), as<common>(expected));
}

inline bool within(const char* place, long long actual, long long lowest, long long highest)
{
    if (lowest <= actual && actual <= highest)
        return true;
    fail(place);
    TEST_PRINT("    expected %ld to %ld\n", static_cast<long>(lowest), static_cast<long>(highest));
    show("actual  ", static_cast<unsigned long>(actual));
    return false;
}

inline bool contains(const char* place, std::string_view text, std::string_view part)
{
    if (text.contains(part))
        return true;
    fail(place);
    show("expected to find", part);
    show("in", text);
    return false;
}

} // namespace checks
