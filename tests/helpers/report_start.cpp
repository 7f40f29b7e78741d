// Appends what it was started with to /tmp/report, one fact a line.

#include "abi/elf.h"
#include "runtime/calls.h"
#include "runtime/files.h"
#include "runtime/output.h"
#include "runtime/program.h"

#include <algorithm>

namespace {

char untouched[10000];

void report_strings(int report, const char* label, const char* const*& strings)
{
    print_to(report, "%s ", label);
    for (; *strings; ++strings)
        print_to(report, "[%.40s]", *strings);
    print_to(report, "\n");
    ++strings;
}

} // namespace

int program_main(argument_list arguments)
{
    constexpr int descriptors_tried = 16;
    unsigned open_descriptors = 0;
    for (int each = 0; each < descriptors_tried; ++each)
        open_descriptors |= (sys::fcntl(each, F_GETFD) >= 0) << each;

    sys::umask(0);
    descriptor report{int(sys::open("/tmp/report", O_WRONLY | O_CREAT | O_APPEND, 0666))};
    const char* const* next = arguments.data();
    report_strings(report, "arguments", next);
    report_strings(report, "environment", next);

    print_to(report, "vector");
    for (auto* pair = reinterpret_cast<const elf::auxiliary_pair*>(next);; ++pair) {
        print_to(report, " %u=%x", u32(pair->key), pair->value);
        if (pair->key == elf::auxiliary::end)
            break;
    }

    char name[32] = {};
    read_file("/proc/self/status", {name, sizeof name - 1});
    asm("" : : "r"(untouched) : "memory");
    print_to(report, "\nstack %lu\nbss %s\n", address_of(initial_stack) % 16,
             std::ranges::count(untouched, 0) == sizeof untouched ? "zero" : "dirty");
    print_to(report, "ids %ld %ld %ld %ld %ld\n", sys::getuid(), sys::geteuid(), sys::getgid(),
             sys::getegid(), sys::getgroups(0, nullptr));
    print_to(report, "descriptors %x\npersonality %lx\n%s\n", open_descriptors,
             sys::personality(PERSONALITY_QUERY), name);
    return 0;
}
