// User and group ids, capabilities, limits, and the system's names.

#include "support/tasks.h"

namespace {

// As an argument of the calls that set two or three ids, this leaves that id alone.
constexpr u32 keep = ~0U;
// Everything but bit 8, the right to set the capabilities of others.
constexpr capability_set root_effective = 0xfffffeff;
// The five lowest bits, which come and go with the filesystem id.
constexpr capability_set file_capabilities = 0x1f;

capability_data capabilities_of(pid_t pid = 0)
{
    capability_header header{CAPABILITY_VERSION, pid};
    capability_data sets{};
    CHECK_EQ(sys::capget(&header, &sets), 0);
    return sets;
}

long set_capabilities(pid_t pid, capability_data sets)
{
    capability_header header{CAPABILITY_VERSION, pid};
    return sys::capset(&header, &sets);
}

enum class form { single, pair, triple, filesystem };

struct id_calls {
    // Indexed by the value of form, so the order has to match the enumeration.
    long numbers[4]; // by form
    long get_triple;
};

// Each starts without privilege, from real id 1, effective 2 and saved 3.
constexpr struct id_change {
    form call;
    // Arguments that a form does not take are left at 0, and the call ignores them.
    u32 arguments[3];
    // The filesystem form reports the id it had before, 2 in both rows, whether or not the new one
    // was accepted.
    long result;
    // The ids afterwards. A pair also copies the effective id to the saved one if it sets the real
    // id or an effective id other than the old real one: {keep, 1} leaves 3, while {keep, 2} makes
    // it 2.
    u32 real, effective, saved, filesystem;
} id_changes[] = {
    {form::single, {1}, 0, 1, 1, 3, 1},
    {form::single, {3}, 0, 1, 3, 3, 3},
    {form::single, {2}, -EPERM, 1, 2, 3, 2},
    {form::pair, {keep, 1}, 0, 1, 1, 3, 1},
    {form::pair, {keep, 2}, 0, 1, 2, 2, 2},
    {form::pair, {2, 1}, 0, 2, 1, 1, 1},
    {form::pair, {3, keep}, -EPERM, 1, 2, 3, 2},
    {form::pair, {2, 9}, -EPERM, 1, 2, 3, 2},
    {form::triple, {3, 1, 2}, 0, 3, 1, 2, 1},
    {form::triple, {keep, keep, 1}, 0, 1, 2, 1, 2},
    {form::triple, {3, 1, 9}, -EPERM, 1, 2, 3, 2},
    {form::filesystem, {3}, 2, 1, 2, 3, 3},
    {form::filesystem, {9}, 2, 1, 2, 3, 2},
};

void try_change(const id_calls& calls, const id_change& change)
{
    // Groups go first, because giving up the user ids takes away the privilege to set them.
    sys::setresgid(1, 2, 3);
    sys::setresuid(1, 2, 3);
    auto [first, second, third] = change.arguments;
    CHECK_EQ(system_call(calls.numbers[int(change.call)], first, second, third), change.result);

    u32 real, effective, saved;
    CHECK_EQ(system_call(calls.get_triple, &real, &effective, &saved), 0);
    CHECK_EQ(real, change.real);
    CHECK_EQ(effective, change.effective);
    CHECK_EQ(saved, change.saved);
    // 9 is none of the three ids, so this changes nothing and just reads the filesystem id.
    CHECK_EQ(system_call(calls.numbers[int(form::filesystem)], 9), change.filesystem);
}

} // namespace

TEST_CASE(without_privilege_ids_can_only_be_shuffled)
{
    constexpr id_calls user{{SYS_setuid, SYS_setreuid, SYS_setresuid, SYS_setfsuid}, SYS_getresuid};
    constexpr id_calls group{{SYS_setgid, SYS_setregid, SYS_setresgid, SYS_setfsgid},
                             SYS_getresgid};
    for (const id_change& change : id_changes) {
        // In a child, since the ids cannot be got back.
        for (const id_calls& calls : {user, group})
            CHECK_EQ(in_child([&] { try_change(calls, change); }), 0, "row %d",
                     &change - id_changes);
    }
}

TEST_CASE(capabilities_follow_the_user_ids)
{
    sys::setfsuid(ordinary_user);
    CHECK_EQ(capabilities_of().effective, root_effective & ~file_capabilities);
    sys::setfsuid(0);
    CHECK_EQ(capabilities_of().effective, root_effective);

    // The saved 0 keeps the permitted set alive while the effective one is emptied. Going back to
    // 0 then copies the whole permitted set, including the bit that was missing at the start.
    sys::setresuid(ordinary_user, ordinary_user, 0);
    CHECK_EQ(capabilities_of().effective, 0);
    sys::setreuid(keep, 0);
    CHECK_EQ(capabilities_of().effective, ALL_CAPABILITIES);

    // With privilege this changes the saved id too, so the permitted set is lost and there is no
    // way back.
    sys::setuid(ordinary_user);
    CHECK_EQ(capabilities_of().effective, 0);
    CHECK_EQ(capabilities_of().permitted, 0);

    s32 seconds = 0;
    CHECK_EQ(sys::setuid(0), -EPERM);
    CHECK_EQ(sys::sethostname("x", 1), -EPERM);
    CHECK_EQ(sys::setgroups(0, nullptr), -EPERM);
    CHECK_EQ(sys::stime(&seconds), -EPERM);
    CHECK_EQ(sys::settimeofday(nullptr, nullptr), -EPERM);
    CHECK_EQ(sys::reboot(REBOOT_MAGIC_1, REBOOT_MAGIC_2, reboot_command::halt, nullptr), -EPERM);
}

TEST_CASE(capabilities_can_be_given_away_but_not_made_up)
{
    capability_header header{};
    capability_data sets;
    // A wrong version is refused, but the right one is written into the header, and the next call
    // relies on that.
    CHECK_EQ(sys::capget(&header, &sets), -EINVAL);
    CHECK_EQ(header.version, CAPABILITY_VERSION);
    header.pid = no_such_pid;
    CHECK_EQ(sys::capget(&header, &sets), -ESRCH);

    pid_t first = spawn(sleep_for_ever);
    pid_t second = spawn(sleep_for_ever);
    sys::setpgid(first, 0);
    // Naming a pid, even one's own, takes the capability that root starts without. Pid 0 does not,
    // so the caller can switch it on for itself below.
    CHECK_EQ(set_capabilities(sys::getpid(), {}), -EPERM);

    constexpr capability_set giver = capability_bit(capability::set_capabilities) | 0x3;
    CHECK_EQ(set_capabilities(0, {giver, giver, 0}), 0);
    CHECK_EQ(set_capabilities(-first, {0x1, 0x3, 0x2}), 0);
    CHECK_EQ(capabilities_of(first).permitted, 0x3);
    CHECK_EQ(capabilities_of(first).inheritable, 0x2);
    CHECK_EQ(capabilities_of(second).effective, root_effective);
    CHECK_EQ(set_capabilities(second, {0x4, 0x4, 0x4}), 0); // which it had already
    // Each goes one step too far: effective beyond permitted, then a permitted and an inheritable
    // bit that neither the giver nor the first child has.
    for (capability_data beyond : {capability_data{0x4, 0x3, 0}, {0, 0x4, 0}, {0, 0, 0x4}})
        CHECK_EQ(set_capabilities(first, beyond), -EPERM);
    CHECK_EQ(capabilities_of(first).effective, 0x1);

    // Reaches every process except the caller and process 1, as the checks below show.
    CHECK_EQ(set_capabilities(-1, {giver, giver, giver}), 0);
    CHECK_EQ(capabilities_of(second).inheritable, giver);
    CHECK_EQ(capabilities_of().inheritable, 0);
    CHECK_EQ(capabilities_of(1).effective, root_effective);
    kill_and_reap(first);
    kill_and_reap(second);
}

TEST_CASE(a_bad_list_of_groups_changes_nothing)
{
    const gid_t groups[] = {7, 8, 9};
    gid_t read[3];
    CHECK_EQ(sys::setgroups(3, groups), 0);
    CHECK_EQ(sys::setgroups(2, bad_pointer<gid_t>()), -EFAULT);
    CHECK_EQ(sys::setgroups(33, groups), -EINVAL);
    // A size of 0 asks for the count alone, which is still 3 after the two refused lists.
    CHECK_EQ(sys::getgroups(0, nullptr), 3);
    CHECK_EQ(sys::getgroups(2, read), -EINVAL);
    CHECK_EQ(sys::getgroups(-1, read), -EINVAL);
    CHECK_EQ(sys::getgroups(3, read), 3);
    CHECK(memcmp(read, groups, sizeof read) == 0);
}

TEST_CASE(limits_are_raised_only_with_privilege)
{
    auto set = [](unsigned resource, resource_limit limit) {
        return sys::setrlimit(resource, &limit);
    };
    // Refused even to root: privilege does not lift the ceiling on open files.
    CHECK_EQ(set(RLIMIT_NOFILE, {2000, 2000}), -EPERM);
    CHECK_EQ(set(RLIMIT_COUNT, {1, 1}), -EINVAL);
    CHECK_EQ(set(RLIMIT_CORE, {1, ~0U}), -EINVAL);
    CHECK_EQ(set(RLIMIT_CORE, {10, 10}), 0);
    CHECK_EQ(set(RLIMIT_CORE, {10, 100}), 0);

    sys::setuid(ordinary_user);
    CHECK_EQ(set(RLIMIT_CORE, {101, 100}), -EPERM);
    CHECK_EQ(set(RLIMIT_CORE, {10, 101}), -EPERM);
    // Both values are compared with the old maximum of 100, so this passes and the current limit
    // ends above the new maximum.
    CHECK_EQ(set(RLIMIT_CORE, {100, 50}), 0);
    resource_limit read;
    CHECK_EQ(sys::getrlimit(RLIMIT_CORE, &read), 0);
    CHECK(read.current == 100 && read.maximum == 50);
}

TEST_CASE(names_are_set_whole_or_not_at_all)
{
    // One longer than allowed, so that the refused call is refused for its length.
    char longest[MAX_SYSTEM_NAME + 1];
    memset(longest, 'n', sizeof longest);
    CHECK_EQ(sys::sethostname(longest, MAX_SYSTEM_NAME), 0);
    CHECK_EQ(sys::sethostname(longest, MAX_SYSTEM_NAME + 1), -EINVAL);
    CHECK_EQ(sys::sethostname(bad_pointer(), 4), -EFAULT);
    // The length decides and not the terminator, so two of the three letters are taken.
    CHECK_EQ(sys::setdomainname("abc", 2), 0);

    utsname names;
    CHECK_EQ(sys::uname(&names), 0);
    CHECK_EQ(names.node_name, std::string_view(longest, MAX_SYSTEM_NAME));
    CHECK_EQ(names.domain_name, "ab");
}
