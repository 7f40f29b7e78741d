// id and su. There is no login and no password: su is root's way to try the system as someone else.

#include "commands/accounts.h"
#include "commands/commands.h"

#include <vector>

namespace {

// Prints user and group identities, and starts a shell or a command under another account. Both
// commands look the account up first and stop with a complaint if there is none. Switching user
// prepares the environment and the arguments while still root, then changes identity, and finally
// replaces the process, so it returns only on failure.
constexpr const char* fallback_shell = "/bin/sh";
constexpr size_t most_groups = 32;
constexpr size_t most_variables = 64;

void put_id(const char* label, u32 id, const std::string& name)
{
    put_formatted("%s%u(%s)", label, id, name.c_str());
}

void put_ids(uid_t uid, uid_t effective_uid, gid_t gid, gid_t effective_gid,
             std::span<const gid_t> groups)
{
    put_id("uid=", uid, user_name(uid));
    put_id(" gid=", gid, group_name(gid));
    if (effective_uid != uid)
        put_id(" euid=", effective_uid, user_name(effective_uid));
    if (effective_gid != gid)
        put_id(" egid=", effective_gid, group_name(effective_gid));
    // The main group leads the list and is skipped below: gid 5 with groups 5 and 7 prints 5 and 7
    // once each.
    put_id(" groups=", gid, group_name(gid));
    for (gid_t group : groups) {
        if (group != gid)
            put_id(",", group, group_name(group));
    }
    put("\n");
}

// The groups can change only while the caller is still root.
bool become(const account& user)
{
    std::vector<gid_t> groups = groups_of(user);
    groups.insert(groups.begin(), user.gid);
    // The chain stops at the first failure, so the user never changes while the old groups remain.
    // setuid is last because it gives up the right to make the other two calls.
    return check(user.name, sys::setgroups(groups.size(), groups.data())) &&
           check(user.name, sys::setgid(user.gid)) && check(user.name, sys::setuid(user.uid));
}

bool names_a_user(std::string_view variable)
{
    // The "=" belongs to the match, so a variable such as HOMEPAGE is kept.
    for (std::string_view name : {"HOME=", "USER=", "LOGNAME=", "SHELL="}) {
        if (variable.starts_with(name))
            return true;
    }
    return false;
}

} // namespace

void command_id(const invocation& call)
{
    if (call.operands.empty()) {
        gid_t groups[most_groups];
        long count = sys::getgroups(most_groups, groups);
        // A negative count is an error number and is shown as no extra groups.
        return put_ids(sys::getuid(), sys::geteuid(), sys::getgid(), sys::getegid(),
                       std::span(groups, count > 0 ? count : 0));
    }
    std::optional<account> user = find_account(call.operands[0]);
    if (!user)
        return complain(call.operands[0], "No such user");
    put_ids(user->uid, user->uid, user->gid, user->gid, groups_of(*user));
}

void command_su(const invocation& call)
{
    const char* name = call.operands[0];
    if (sys::getuid() != 0)
        return complain(name, error_text(-EPERM));
    std::optional<account> user = find_account(name);
    if (!user)
        return complain(name, "No such user");

    // The caller's environment, with the variables that name a user replaced.
    const char* shell = user->shell.empty() ? fallback_shell : user->shell.c_str();
    // `variables` only points into these strings, so they must live until execve.
    const formatted own[] = {formatted("HOME=%s", user->home.empty() ? "/" : user->home.c_str()),
                             formatted("USER=%s", user->name.c_str()),
                             formatted("LOGNAME=%s", user->name.c_str()),
                             formatted("SHELL=%s", shell)};
    // Room for 64 inherited entries, the 4 of `own` and the closing null pointer: 69 in all. The
    // loop below stops at 64, so the rest always fit.
    const char* variables[most_variables + std::size(own) + 1];
    size_t count = 0;
    for (const char* const* entry = environment; *entry && count < most_variables; entry++) {
        if (!names_a_user(*entry))
            variables[count++] = *entry;
    }
    for (const formatted& variable : own)
        variables[count++] = variable.c_str();
    variables[count] = nullptr;

    // The command's words reach it as they are, never parsed again as a line of the shell: the
    // shell only finds the command, as "$@".
    std::vector<const char*> arguments{"sh"};
    argument_list command = call.operands.subspan(1);
    if (!command.empty()) {
        // `su bob ls x` runs sh with -c, "$@", sh, ls and x. The second "sh" becomes $0, so "$@"
        // starts at ls.
        arguments.insert(arguments.end(), {"-c", "\"$@\"", "sh"});
        arguments.insert(arguments.end(), command.begin(), command.end());
    }
    arguments.push_back(nullptr);

    if (!become(*user))
        return;
    // execve comes back only when it fails.
    check(shell, sys::execve(shell, arguments.data(), variables));
    exit_status = 1;
}
