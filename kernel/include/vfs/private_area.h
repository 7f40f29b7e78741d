// Room in one of the file layer's records for whatever its file system wants to keep there.
#pragma once

#include "lib/types.h"

#include <type_traits>

// All zeros when the record is handed to the file system, which constructs in place anything that
// needs more. No destructor is ever run.
template <size_t Size>
class private_area {
public:
    template <typename T>
    T& as()
    {
        static_assert(sizeof(T) <= Size, "the private area must grow to hold this");
        static_assert(alignof(T) <= alignof(private_area));
        static_assert(std::is_trivially_destructible_v<T>);
        return *reinterpret_cast<T*>(bytes_);
    }

    template <typename T>
    const T& as() const
    {
        return const_cast<private_area*>(this)->as<T>();
    }

private:
    alignas(u64) u8 bytes_[Size] = {};
};
