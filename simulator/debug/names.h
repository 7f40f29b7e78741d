// Turns addresses into function names and source lines, for the kernel and for one user program.
#pragma once

#include "debug/image.h"
#include "support/log.h"

#include <optional>

namespace sim {

class Names {
public:
    Names(const Image& kernel, std::optional<Image> program)
        : kernel_(kernel), program_(std::move(program))
    {}

    const Symbol* function_at(u32 address) const { return image_of(address).function_at(address); }

    // "80004010 schedule+0x10"; cheap enough for tracing.
    std::string describe(u32 address) const;

    // One line for each address with its source line, and one more for each inlined call in it.
    void list(Log& log, const std::vector<u32>& addresses) const;

private:
    const Image& image_of(u32 address) const;

    const Image& kernel_;
    std::optional<Image> program_;
};

} // namespace sim
