// Loading, querying and removing modules, by hand and at the kernel's request.
// @module greeting greeter_device answer_format
// @helper report_start
// @expect hello, greeting
// @expect goodbye, greeting
// @expect kmod: failed to exec /missing -s -k char-major-121, errno = 2

#include "support/harness.h"

#include <algorithm>

namespace {

// Loads modules in three ways: by raw system calls with handmade images, by the module tools, and
// by opening devices or running files that make the kernel start its loader. Results are checked
// through return values, module queries, the log and /proc. Modules, device nodes and the loader
// setting outlive a test, so the tests unload what they loaded and restore the loader path, and
// some use device nodes that an earlier one made. Tests that give up privilege do so last, because
// it cannot be regained.
constexpr uid_t some_user = 100;

// The header, the name and the dependency table lie in one block, so that it can be copied to the
// kernel as it is.
struct bare_image {
    struct module record;
    char name[8] = "a";
    module_dependency dependencies[2];
};

// An image without code for a module that was created at `base`.
bare_image image_at(address_t base)
{
    // The pointers must hold where the image will end up, so they are computed from base and the
    // member offsets, not from the address of this copy.
    return {{.record_size = sizeof(struct module),
             .name = pointer_to<char>(base + offsetof(bare_image, name)),
             .size = sizeof(bare_image),
             .deps = pointer_to<module_dependency>(base + offsetof(bare_image, dependencies))}};
}

module_information information(const char* name)
{
    // Zeroed first, so address stays 0 when the query fills nothing in. A test below uses that to
    // see whether a module is still loaded.
    module_information info{};
    u32 size;
    sys::module_query(name, module_query::information, &info, sizeof info, &size);
    return info;
}

int open_major(unsigned major)
{
    formatted path("/tmp/major%u", major);
    // The result is ignored, since the node may exist from an earlier call. The umask can take
    // bits from 0666, so callers that then open as an ordinary user have to see to the mode.
    sys::mknod(path, S_IFCHR | 0666, make_device(major, 0));
    return sys::open(path, O_RDONLY);
}

} // namespace

TEST_CASE(creating)
{
    CHECK_EQ(sys::module_create("a", 72), -EINVAL);
    CHECK_EQ(sys::module_create("", 100), -EINVAL);
    CHECK_EQ(sys::module_create(bad_pointer(), 100), -EFAULT);
    // A size this large must not wrap around to a small one when it is rounded up.
    CHECK_EQ(sys::module_create("a", SIZE_MAX), -ENOMEM);
    CHECK(!is_error(sys::module_create("a", 73)));
    CHECK_EQ(sys::module_create("a", 73), -EEXIST);
    CHECK_EQ(file_text("/proc/modules"), "a                         73 (uninitialized)\n");
    CHECK_EQ(sys::module_delete("a"), 0);
    CHECK_EQ(sys::module_delete("a"), -ENOENT);

    sys::setuid(some_user);
    CHECK_EQ(sys::module_create("a", 73), -EPERM);
    CHECK_EQ(sys::init_module("a", ""), -EPERM);
    CHECK_EQ(sys::module_delete(nullptr), -EPERM);
}

// The table holds what drivers link against, no more: each symbol, and a record for the kernel.
TEST_CASE(the_kernel_alone_exports_what_drivers_use)
{
    // The count is exact and is taken with no module loaded. Adding or dropping an export means
    // changing this number; the + 1 is the kernel's own record, named "#".
    constexpr long kernel_exports = 584;
    long count = sys::kernel_symbols(nullptr);
    REQUIRE_EQ(count, kernel_exports + 1);

    auto* symbols = reinterpret_cast<kernel_symbol*>(map_anonymous(count * sizeof(kernel_symbol)));
    REQUIRE_EQ(sys::kernel_symbols(symbols), count);
    std::span table{symbols, size_t(count)};
    CHECK_EQ(table[0].name, "#");
    auto name_of = [](const kernel_symbol& symbol) { return std::string_view{symbol.name}; };
    // What a driver, a protocol or a file system reaches for, though no module here uses it. Each
    // is versioned like the rest; string routines are not.
    for (std::string_view promised :
         {"io_request_lock_R", "files_stat_R", "icmp_send_R", "arp_send_R", "inet_dgram_ops_R",
          "rpc_execute_R", "nlmsvc_timeout_R"})
        CHECK_EQ(std::ranges::count_if(table,
                                       [&](const kernel_symbol& symbol) {
                                           return name_of(symbol).starts_with(promised);
                                       }),
                 1, "%.*s", int(promised.size()), promised.data());
    CHECK_EQ(std::ranges::count(table, std::string_view{"memcpy"}, name_of), 1);
}

TEST_CASE(a_refused_image_changes_nothing)
{
    REQUIRE_EQ(load_module("greeting"), 0);
    // Static, because the cases are plain function pointers and their lambdas cannot capture
    // locals.
    static address_t base = sys::module_create("a", sizeof(bare_image));
    static auto* greeting = pointer_to<struct module>(information("greeting").address);
    static auto* inside = pointer_to<fixup_entry>(base + offsetof(bare_image, dependencies));

    // Each case spoils one thing in an otherwise good image, so the message shows which check
    // refused it. A dependency count of 0x40000000 times an entry size divisible by 4 is 0 modulo
    // 2^32, so a 32-bit product would pass a simple bounds check.
    const struct {
        void (*spoil)(bare_image&);
        const char* message;
    } cases[] = {
        {[](bare_image& image) { image.record.record_size = 59; }, "Invalid module header size"},
        {[](bare_image& image) { image.record.record_size = 137; }, "Invalid module header size"},
        {[](bare_image& image) { ++image.record.size; }, "exceeds size of created"},
        {[](bare_image& image) { image.record.size = 8; }, "mod->name out"},
        {[](bare_image& image) { image.record.symbol_count = 1; }, "mod->syms out"},
        {[](bare_image& image) { image.record.dependency_count = 0x40000000; }, "mod->deps out"},
        {[](bare_image& image) { image.record.init = pointer_to<int()>(base); }, "mod->init out"},
        {[](bare_image& image) { image.record.cleanup = pointer_to<void()>(4); },
         "mod->cleanup out"},
        {[](bare_image& image) { image.record.can_unload = pointer_to<int()>(4); },
         "can_unload out"},
        {[](bare_image& image) { image.record.ex_table_start = inside; }, "ex_table_* invalid"},
        {[](bare_image& image) { image.record.flags = MODULE_RUNNING; }, "mod->flags invalid"},
        {[](bare_image& image) { image.name[1] = 'b'; }, "name to `ab' from `a'"},
        {[](bare_image& image) {
             image.record.dependency_count = 1;
             image.dependencies[0].needed = pointer_to<struct module>(base);
         },
         "self-referential"},
        {[](bare_image& image) {
             // The first dependency is good and the second is null, so a hold already taken on
             // greeting has to be given back.
             image.record.dependency_count = 2;
             image.dependencies[0].needed = greeting;
         },
         "(no longer?) a module"},
    };
    for (const auto& each : cases) {
        // A fresh image for each case, so that no damage carries over. The module "a" itself stays
        // created through all refusals.
        bare_image image = image_at(base);
        each.spoil(image);
        clear_kernel_log();
        CHECK_EQ(sys::init_module("a", &image), -EINVAL, "%s", each.message);
        CHECK_CONTAINS(kernel_log(), each.message);
    }
    CHECK_EQ(sys::init_module("a", bad_pointer()), -EFAULT);
    // This works only if no refused image left a use of greeting behind.
    CHECK_EQ(sys::module_delete("greeting"), 0);

    // An older loader's header ends before `can_unload`.
    bare_image image = image_at(base);
    // The header now ends before can_unload, so the bad pointer there must not be looked at.
    image.record.record_size = 60;
    image.record.can_unload = pointer_to<int()>(4);
    CHECK_EQ(sys::init_module("a", &image), 0);
    CHECK_EQ(sys::init_module("a", &image), -EBUSY);
    CHECK_EQ(sys::module_delete("a"), 0);
}

TEST_CASE(one_module_builds_on_another)
{
    // Without greeting its symbols are missing, so this load has to fail.
    CHECK(load_module("greeter_device") != 0);
    REQUIRE_EQ(load_module("greeting"), 0);
    REQUIRE_EQ(load_module("greeter_device"), 0);
    // The newest module is listed first, so greeter_device stands before the greeting it uses.
    CHECK_CONTAINS(file_text("/proc/modules"), "   0 (unused)\ngreeting ");
    CHECK_CONTAINS(file_text("/proc/modules"), "   0 [greeter_device]\n");
    CHECK_CONTAINS(file_text("/proc/ksyms"), "greetjPKc\t[greeting]\n");
    CHECK_CONTAINS(file_text("/proc/ksyms"), " printk_R");
    CHECK_CONTAINS(file_text("/proc/ksyms"), " __copy_user\n");

    char names[64];
    u32 result;
    CHECK_EQ(sys::module_query(nullptr, module_query::modules, names, 0, &result), -ENOSPC);
    // Even without room for a name, the query reports the bytes needed, terminators included: 15 +
    // 9 = 24.
    CHECK_EQ(result, sizeof "greeter_device" + sizeof "greeting");
    CHECK_EQ(sys::module_query("greeting", module_query::referrers, names, sizeof names, &result),
             0);
    CHECK_EQ(names, "greeter_device");
    CHECK_EQ(sys::module_query("greeter_device", module_query::dependencies, names, sizeof names,
                               &result),
             0);
    CHECK_EQ(names, "greeting");
    CHECK_EQ(sys::module_query("", module_query::referrers, names, sizeof names, &result), -EINVAL);
    CHECK_EQ(sys::module_query("", module_query::modules, bad_pointer(), 64, &result), -EFAULT);

    long count = sys::kernel_symbols(nullptr);
    auto* symbols = reinterpret_cast<kernel_symbol*>(map_anonymous(count * sizeof(kernel_symbol)));
    CHECK_EQ(sys::kernel_symbols(symbols), count);
    CHECK_EQ(symbols[0].name, "#greeter_device");
    // Each owner of symbols starts with a record marked #: the two modules and the kernel.
    CHECK_EQ(std::ranges::count(std::span{symbols, size_t(count)}, '#',
                                [](const kernel_symbol& symbol) { return symbol.name[0]; }),
             3);

    {
        // The open descriptor keeps the module in use until the block ends, which is why deleting
        // it inside gives -EBUSY.
        descriptor device{open_major(120)};
        int value = 40;
        CHECK_EQ(sys::ioctl(device, 0, &value), 42);
        CHECK_EQ(sys::ioctl(device, 0, bad_pointer()), -EFAULT);
        CHECK_EQ(sys::module_delete("greeter_device"), -EBUSY);
    }
    CHECK_EQ(sys::module_delete("greeting"), -EBUSY);
    // The user has to go before the module it depends on.
    CHECK_EQ(run_program({"/sbin/rmmod", "greeter_device", "greeting"}), 0);
}

TEST_CASE(a_failed_init_gives_its_dependencies_back)
{
    // Its major is taken by the first copy.
    REQUIRE_EQ(run_shell("modprobe greeter_device && cp /lib/modules/greeter_device.o /tmp/twin.o"),
               0);
    CHECK(run_program({"/sbin/insmod", "/tmp/twin.o"}) != 0);
    // Had the failed twin kept its hold on greeting, greeting could not be removed here.
    CHECK_EQ(run_program({"/sbin/rmmod", "greeter_device", "greeting"}), 0);
    CHECK_EQ(file_text("/proc/modules"), "");
}

TEST_CASE(the_kernel_asks_for_a_driver_and_cleans_it_away)
{
    sys::symlink("greeter_device.o", "/lib/modules/char-major-120.o");
    // The node comes from an earlier open_major(120), made under the umask. The child cannot make
    // one itself, as it has no privilege.
    sys::chmod("/tmp/major120", 0666);
    CHECK_EQ(in_child([] {
                 // The requester is an ordinary user, so the load has to run with the kernel's
                 // privilege and not with the caller's.
                 sys::setuid(some_user);
                 CHECK(open_major(120) >= 0);
             }),
             0);
    CHECK_CONTAINS(file_text("/proc/modules"), " (autoclean) [greeter_device]");

    // The first sweep spares a module used since the last one, the second removes it, together
    // with the greeting it no longer holds.
    sys::module_delete(nullptr);
    CHECK(information("greeter_device").address);
    sys::module_delete(nullptr);
    CHECK_EQ(file_text("/proc/modules"), "");
}

// A signal that comes meanwhile waits, or the open would look for the driver too soon.
TEST_CASE(the_requester_waits_for_the_loader_whatever_it_is_sent)
{
    // The loader sleeps for a second, so the signal sent after 500 ms arrives while the requester
    // is waiting for it.
    write_file("/tmp/slow_loader", "#!/bin/sh\nsleep 1\n/sbin/modprobe -s -k char-major-120\n",
               0755);
    write_file("/proc/sys/kernel/modprobe", "/tmp/slow_loader\n");
    pid_t requester = spawn([] {
        static volatile bool interrupted;
        handle_signal(SIGINT, [](int) { interrupted = true; });
        CHECK(open_major(120) >= 0);
        // The handler must have run by now, yet the open succeeded: the signal was delayed, not
        // lost.
        CHECK(interrupted);
    });
    sleep_ms(500);
    sys::kill(requester, SIGINT);
    CHECK_EQ(wait_for(requester), 0);

    // Later tests depend on the usual loader being back.
    write_file("/proc/sys/kernel/modprobe", "/sbin/modprobe\n");
    CHECK_EQ(run_program({"/sbin/rmmod", "greeter_device", "greeting"}), 0);
}

TEST_CASE(the_kernel_asks_for_an_executable_format)
{
    sys::symlink("answer_format.o", "/lib/modules/binfmt-1234.o");
    // Bytes 2 and 3, read as a little-endian number, give 0x1234 and so the name binfmt-1234.
    write_file("/tmp/odd", "\1\1\x34\x12", 0755);
    CHECK_EQ(run_program({"/tmp/odd"}), wait_status::exited(1));
    CHECK_EQ(unload_module("answer_format"), 0);
}

TEST_CASE(the_loader_inherits_nothing_of_the_requester)
{
    constexpr const char* setting = "/proc/sys/kernel/modprobe";
    write_file(setting, "/missing\n");
    // Keeps all bits of the node's 0666, so that the ordinary user can open it later. This first
    // open also creates the node, while that still works.
    sys::umask(0);
    CHECK_EQ(open_major(121), -ENODEV);

    write_file(setting, "/bin/report_start\n");
    const gid_t group = 7;
    sys::setgroups(1, &group);
    sys::setgid(group);
    // From here on /major121 is the node made in /tmp. The loader's path does not exist under this
    // root, so it can start only from the real one.
    sys::chroot("/tmp");
    sys::setuid(some_user);
    CHECK_EQ(sys::open("/major121", O_RDONLY), -ENODEV);

    // Seen through the changed root, this is /tmp/report of the real one.
    std::string_view report = file_text("/report");
    CHECK_CONTAINS(report,
                   "arguments [/bin/report_start][-s][-k][char-major-121]\n"
                   "environment [HOME=/][TERM=orvek][PATH=/sbin:/usr/sbin:/bin:/usr/bin]\n");
    // The requester has a user, a group and a supplementary group of its own, but the loader must
    // run with zeros only and without open descriptors.
    CHECK_CONTAINS(report, "ids 0 0 0 0 0\ndescriptors 0\n");

    const char* const none[] = {nullptr};
    write_file("/unknown", "\1\1\x78\x56", 0755);
    CHECK_EQ(sys::execve("/unknown", none, none), -ENOEXEC);
    report = file_text("/report");
    // The first and the last mention differ, so the format was asked for at least twice.
    CHECK(report.find("[binfmt-5678]") < report.rfind("[binfmt-5678]"));
}
