// orvek-sim: runs a kernel image on the simulated board. docs/simulator.md is the manual.
#include "run/terminal.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <unistd.h>

using namespace sim;

namespace {

// The members beside `options` hold command-line text that simulate has yet to convert, read or
// act on.
struct Arguments {
    Options options;
    std::string image;
    std::string seconds;
    std::vector<std::string> script_files;
    std::vector<std::string> network;
    u16 gdb_port = 0;
};

// The parser keeps references to these members and fills them during the parse, so `arguments`
// must stay in place until then.
void declare_options(CLI::App& app, Arguments& arguments)
{
    Options& options = arguments.options;
    app.add_option("image", arguments.image, "the kernel image, a MIPS ELF file")->required();
    app.add_option("--ram", options.ram_megabytes, "megabytes of RAM (default 32)")
        ->check(CLI::Range(8, 64));
    app.add_option("--seconds", arguments.seconds, "stop after this many simulated seconds");
    app.add_option("--disk", options.disk, "attach this file as the test disk");
    // One value per use, so that in "--net peer kernel.elf" the image is not taken for a second
    // link. The option can be repeated, and the order is kept.
    app.add_option("--net", arguments.network, "peer or tap:NAME, for the next network card")
        ->allow_extra_args(false);
    app.add_option("--capture", options.capture, "write the frames of the network here (pcap)");
    app.add_flag("--caches", options.cpu.caches, "model the caches exactly");
    app.add_option("--profile", options.profile, "write instructions per kernel function here");
    app.add_option("--coverage", options.coverage, "write the kernel's executed words here");
    // Port 0 is refused because simulate takes it to mean that no debugger is wanted.
    app.add_option("--gdb", arguments.gdb_port, "wait for gdb on this loopback port")
        ->check(CLI::Range(1, 65535));
    app.add_option("--script", arguments.script_files, "a file of events")->allow_extra_args(false);
    app.add_option("-e", options.script, "a line of events")->allow_extra_args(false);
    app.add_flag("--guest-commands", options.guest_commands, "let the guest issue script lines");
    app.add_option("--prid", options.cpu.prid, "the processor's PRId");
    app.add_option("--config", options.cpu.config, "the processor's Config");
    app.add_flag("--r4000-context", options.cpu.r4000_context, "the R4000 form of Context");
    app.add_flag("--stats", options.statistics, "print the counters at the end");
    app.add_option("--trace", options.trace, "exceptions,interrupts,syscalls,calls,instructions");
    app.add_option("--history", options.history, "print the last N calls at the end");
    app.add_option("--symbols", options.user_symbols, "a user program, for its function names");
    app.add_option("--clock", options.clock_seconds,
                   "the board's clock at reset, in seconds since 1970");
    app.add_option("--prompt", options.prompt, "type piped input a line at each of these prompts");
    app.add_flag("-v,--verbose", options.verbose, "at the time limit, say where every task is");
}

// A file or a pipe gets lines as the build machine ends them, without the serial line's carriage
// returns; a terminal gets what the guest sent, and so does a pipe while the terminal that types
// is raw (`| tee log`), since the terminal needs them to start each line.
class WithoutReturns final : public std::streambuf {
public:
    // The target is borrowed and must outlive this object.
    explicit WithoutReturns(std::streambuf& target) : target_(target) {}

private:
    // This buffer never sets up a put area, so each character arrives here, even from a block
    // write. A dropped carriage return must still report success, or the stream would go bad and
    // print nothing more.
    int_type overflow(int_type letter) override
    {
        if (traits_type::eq_int_type(letter, traits_type::eof()) || letter == '\r')
            return traits_type::not_eof(letter);
        // The target's own result is handed back, so a failed write shows in the outer stream too.
        return target_.sputc(traits_type::to_char_type(letter));
    }

    // Without this, flushing the outer stream would leave the text waiting in the target.
    int sync() override { return target_.pubsync(); }

    std::streambuf& target_;
};

void read_script(const std::string& path, std::vector<std::string>& lines)
{
    std::ifstream file(path);
    for (std::string line; getline(file, line);)
        lines.push_back(line);
    // Reading to the end sets eof, while a file that did not open or failed midway lacks it, so
    // one test covers both. A last line without a newline is kept.
    if (!file.eof())
        throw system_failure(path);
}

Time parse_time_limit(const std::string& seconds)
{
    try {
        // No --seconds at all means no limit.
        return seconds.empty() ? never : Words(seconds).time();
    } catch (const UsageError& error) {
        throw UsageError(std::string("--seconds: ") + error.what());
    }
}

int simulate(Arguments arguments, Log& log)
{
    Options& options = arguments.options;
    options.time_limit = parse_time_limit(arguments.seconds);
    // Lines from -e are already in the script, so those of the files follow them wherever they
    // stood on the command line.
    for (const std::string& path : arguments.script_files)
        read_script(path, options.script);
    for (const std::string& link : arguments.network)
        options.network.push_back(parse_network_link(link));

    // Declared before the machine and the terminal, which are given this console, so that it is
    // destroyed after them.
    WithoutReturns plain(*std::cout.rdbuf());
    std::ostream plain_console(&plain);
    std::ostream& console =
        isatty(STDOUT_FILENO) || isatty(STDIN_FILENO) ? std::cout : plain_console;
    // The options have to be complete by now, with time limit, script and network filled in.
    Machine machine(options, Image::read(arguments.image), console, log);
    if (arguments.gdb_port)
        machine.attach_debugger(GdbLink::accept_on(arguments.gdb_port, log));
    // Destroyed before the machine it refers to.
    Terminal terminal(machine, console);
    return machine.run();
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before any input or output, since its effect is otherwise up to the library.
    std::ios::sync_with_stdio(false);
    // Outside the try block, so that the handler below can still report through it.
    Log log(std::cerr);
    CLI::App app("Runs a kernel image on a simulated VR41xx board.", "orvek-sim");
    Arguments arguments;
    try {
        declare_options(app, arguments);
        app.parse(argc, argv);
        return simulate(arguments, log);
    } catch (const CLI::Success& help) {
        return app.exit(help);
    } catch (const std::exception& error) {
        // Bad arguments, unreadable files and errors thrown during the run all end here, with the
        // same exit code.
        log.say(error.what());
        return exit_code::usage;
    }
}
