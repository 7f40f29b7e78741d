/*
 * Finds function names in the images' own symbol tables, and source lines by running an external
 * symbolizer once per image. An address below segment::cached belongs to the user program if there
 * is one, any other to the kernel. If the symbolizer cannot be run, the chains of places stay
 * empty and list prints the bare descriptions.
 */
#include "debug/names.h"

#include "cpu/cp0.h"
#include "support/descriptor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

namespace sim {

namespace {

constexpr const char* symbolizer = "llvm-symbolizer-22";

// What the program prints; nothing if it cannot be run.
std::string output_of(std::vector<std::string> command)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return {};
    const Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);

    // These pointers lead into the strings of `command`, which must stay unchanged until the
    // spawn.
    std::vector<char*> arguments;
    for (std::string& word : command)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's own ends close on exec; the duplicate made here does not, so the child keeps just
    // its standard output.
    posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int error =
        posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the writing end has to go, or the reads below would never see the end of the
    // output.
    writer = Descriptor();
    if (error)
        return {};

    std::string output;
    char chunk[kilobyte];
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    for (ssize_t size; (size = read(reader.get(), chunk, sizeof chunk)) > 0;)
        output.append(chunk, size);
    waitpid(child, nullptr, 0);
    return output;
}

struct SourcePlace {
    std::string function;
    std::string line;
};

// For each address the places of its inlined calls, innermost first.
std::vector<std::vector<SourcePlace>> source_places(const Image& image,
                                                    const std::vector<u32>& addresses)
{
    // One chain for each address even on failure, since list indexes them by position.
    std::vector<std::vector<SourcePlace>> places(addresses.size());
    if (image.path.empty() || addresses.empty())
        return places;

    std::vector<std::string> command{symbolizer, "--functions=short", "--no-debuginfod",
                                     "--obj=" + image.path};
    for (u32 address : addresses)
        command.push_back(format("0x%x", address));

    // Two lines to a place, and an empty line after each address.
    std::istringstream output(output_of(command));
    for (std::vector<SourcePlace>& chain : places)
        for (SourcePlace place; getline(output, place.function) && !place.function.empty();)
            if (getline(output, place.line) && !place.line.starts_with("??"))
                chain.push_back({place.function, place.line.substr(0, place.line.rfind(':'))});
    return places;
}

} // namespace

const Image& Names::image_of(u32 address) const
{
    // Without a program, low addresses are looked up in the kernel as well.
    return address < segment::cached && program_ ? *program_ : kernel_;
}

std::string Names::describe(u32 address) const
{
    const Symbol* function = function_at(address);
    if (!function)
        return format("%08x", address);
    if (address == function->address)
        return format("%08x %s", address, function->name.c_str());
    return format("%08x %s+0x%x", address, function->name.c_str(), address - function->address);
}

void Names::list(Log& log, const std::vector<u32>& addresses) const
{
    const auto in_kernel = source_places(kernel_, addresses);
    const auto in_program = program_ ? source_places(*program_, addresses) : in_kernel;

    for (std::size_t n = 0; n < addresses.size(); ++n) {
        const auto& chain = addresses[n] < segment::cached ? in_program[n] : in_kernel[n];
        log.say("  " + describe(addresses[n]) + (chain.empty() ? "" : " at " + chain.back().line));
        // The last place, the outermost, is already on the address's own line. From a chain of
        // three this prints place 1, then place 0.
        for (std::size_t depth = chain.size(); depth > 1; --depth)
            log.say("             in " + chain[depth - 2].function + " at " +
                    chain[depth - 2].line);
    }
}

} // namespace sim
