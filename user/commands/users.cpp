// id and su. There is no login and no password: su is root's way to try the system as someone else.

#include "commands/accounts.h"
#include "commands/commands.h"

#include <algorithm>

namespace {

constexpr const char* fallback_shell = "/bin/sh";
constexpr size_t most_groups = 32;
constexpr std::string_view replaced_variables[] = {"HOME=", "USER=", "LOGNAME=", "SHELL="};

std::string named_id(const char* label, u32 id, const std::string& name)
{
    return formatted("%s=%u(%s)", label, id, name.c_str()).c_str();
}

// The groups of the caller, or of a user named in the account files.
std::vector<gid_t> groups_now()
{
    gid_t held[most_groups];
    long count = sys::getgroups(most_groups, held);
    return std::vector<gid_t>(held, held + std::max(count, 0L));
}

void put_ids(uid_t uid, uid_t effective_uid, gid_t gid, gid_t effective_gid,
             std::vector<gid_t> groups)
{
    std::string line =
        named_id("uid", uid, user_name(uid)) + " " + named_id("gid", gid, group_name(gid));
    if (effective_uid != uid)
        line += " " + named_id("euid", effective_uid, user_name(effective_uid));
    if (effective_gid != gid)
        line += " " + named_id("egid", effective_gid, group_name(effective_gid));
    if (std::ranges::find(groups, gid) == groups.end())
        groups.insert(groups.begin(), gid);
    const char* separator = " groups=";
    for (gid_t group : groups)
        line += std::exchange(separator, ",") + named_id("", group, group_name(group)).substr(1);
    put(line + "\n");
}

// The caller's environment, with the variables that name a user replaced.
std::vector<std::string> environment_of(const account& user, const char* shell)
{
    std::vector<std::string> variables;
    for (const char* const* entry = environment; *entry; entry++) {
        std::string_view variable = *entry;
        if (std::ranges::none_of(replaced_variables,
                                 [&](std::string_view name) { return variable.starts_with(name); }))
            variables.emplace_back(variable);
    }
    for (const std::string& name : {std::string("USER="), std::string("LOGNAME=")})
        variables.push_back(name + user.name);
    variables.push_back("HOME=" + (user.home.empty() ? std::string("/") : user.home));
    variables.push_back(std::string("SHELL=") + shell);
    return variables;
}

// In this order: the groups can change only while the caller is still root.
bool become(const account& user)
{
    std::vector<gid_t> groups = groups_of(user);
    groups.insert(groups.begin(), user.gid);
    return check(user.name, sys::setgroups(groups.size(), groups.data())) &&
           check(user.name, sys::setgid(user.gid)) && check(user.name, sys::setuid(user.uid));
}

} // namespace

void command_id(const invocation& call)
{
    if (call.operands.empty())
        return put_ids(sys::getuid(), sys::geteuid(), sys::getgid(), sys::getegid(), groups_now());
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

    const char* shell = user->shell.empty() ? fallback_shell : user->shell.c_str();
    std::vector<std::string> variables = environment_of(*user, shell);
    std::vector<const char*> variable_pointers;
    for (const std::string& variable : variables)
        variable_pointers.push_back(variable.c_str());
    variable_pointers.push_back(nullptr);

    std::string command;
    for (const char* word : call.operands.subspan(1))
        command.append(command.empty() ? "" : " ").append(word);
    std::vector<const char*> arguments{"sh"};
    if (!command.empty())
        arguments.insert(arguments.end(), {"-c", command.c_str()});
    arguments.push_back(nullptr);

    if (!become(*user))
        return;
    check(shell, sys::execve(shell, arguments.data(), variable_pointers.data()));
    exit_status = 1;
}
