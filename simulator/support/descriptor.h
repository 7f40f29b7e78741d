// A host file descriptor that closes itself.
#pragma once

#include <unistd.h>
#include <utility>

namespace sim {

// The number has one owner. Moving from an object leaves -1 behind, and assignment swaps with a
// by-value argument, whose destructor then closes the descriptor held before.
class Descriptor {
public:
    explicit Descriptor(int number = -1) : number_(number) {}
    Descriptor(Descriptor&& other) noexcept : number_(std::exchange(other.number_, -1)) {}

    Descriptor& operator=(Descriptor other) noexcept
    {
        std::swap(number_, other.number_);
        return *this;
    }

    ~Descriptor()
    {
        if (is_open())
            close(number_);
    }

    bool is_open() const { return number_ >= 0; }
    int get() const { return number_; }

private:
    int number_;
};

} // namespace sim
