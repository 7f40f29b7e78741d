// A result that is either a pointer-like value or a negative error number, in one word.
//
//     error_or<ref<dentry>> found = namei(path);
//     if (!found)
//         return found.error();
//     found->inode ...                    // reaches through to the record
//     ref<dentry> kept = found.take();
#pragma once

#include "abi/errno.h"
#include "lib/types.h"

#include <utility>

template <typename T>
class [[nodiscard, clang::trivial_abi]] error_or {
    static_assert(sizeof(T) == sizeof(long), "the error number shares the value's one word");

public:
    error_or(T value) : value_(std::move(value)) {}
    error_or(decltype(nullptr)) : value_() {}

    // `error` is negative.
    error_or(int error) : error_(error) {}

    error_or(error_or&& other) : error_(std::exchange(other.error_, -EINVAL)) {}

    error_or& operator=(error_or&& other)
    {
        error_or old{std::move(*this)};
        error_ = std::exchange(other.error_, -EINVAL);
        return *this;
    }

    ~error_or()
    {
        if (*this)
            value_.~T();
    }

    // True for any value, a null one too.
    explicit operator bool() const { return !is_error(error_); }

    // 0 when there is a value.
    int error() const { return *this ? 0 : static_cast<int>(error_); }

    T& value() { return value_; }
    T take() { return std::move(value_); }
    const T& operator->() const { return value_; }
    decltype(auto) operator*() const { return *value_; }

private:
    union {
        T value_;
        long error_;
    };
};
