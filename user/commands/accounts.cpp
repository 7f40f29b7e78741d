// Reading /etc/passwd and /etc/group. Both are small, and read again at each look-up.

#include "commands/accounts.h"

#include "commands/command.h"
#include "runtime/text.h"

#include <algorithm>

namespace {

constexpr const char* passwd_path = "/etc/passwd";
constexpr const char* group_path = "/etc/group";

// The fields of a line, split at each colon.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    while (!line.empty() || fields.empty())
        fields.push_back(take_until(line, ':'));
    return fields;
}

std::string text_of(const char* path)
{
    std::string text;
    char buffer[4 * KB];
    descriptor file{sys::open(path, O_RDONLY)};
    for (long count; file >= 0 && (count = sys::read(file, buffer, sizeof buffer)) > 0;)
        text.append(buffer, count);
    return text;
}

// Calls `take` with each line that has at least `least_fields`, until it gives true.
template <typename Take>
void for_each_entry(const char* path, size_t least_fields, Take take)
{
    const std::string text = text_of(path);
    for (std::string_view rest = text; !rest.empty();) {
        const std::vector<std::string_view> fields = fields_of(take_until(rest, '\n'));
        if (fields.size() >= least_fields && take(fields))
            return;
    }
}

std::optional<long> id_in(std::string_view text)
{
    std::optional<long> number = parse_number(text);
    return number && *number >= 0 ? number : std::nullopt;
}

// name:password:uid:gid:comment:home:shell
enum passwd_field { user_field = 0, uid_field = 2, gid_field = 3, home_field = 5, shell_field = 6 };
// name:password:gid:member,member
enum group_field { group_field = 0, group_id_field = 2, members_field = 3 };

template <typename Wanted>
std::optional<account> account_where(Wanted wanted)
{
    std::optional<account> found;
    for_each_entry(passwd_path, shell_field + 1, [&](const std::vector<std::string_view>& fields) {
        std::optional<long> uid = id_in(fields[uid_field]);
        std::optional<long> gid = id_in(fields[gid_field]);
        if (!uid || !gid || !wanted(fields[user_field], uid_t(*uid)))
            return false;
        found = account{std::string(fields[user_field]), uid_t(*uid), gid_t(*gid),
                        std::string(fields[home_field]), std::string(fields[shell_field])};
        return true;
    });
    return found;
}

template <typename Wanted>
std::optional<group_entry> group_where(Wanted wanted)
{
    std::optional<group_entry> found;
    for_each_entry(
        group_path, group_id_field + 1, [&](const std::vector<std::string_view>& fields) {
            std::optional<long> gid = id_in(fields[group_id_field]);
            if (!gid || !wanted(fields[group_field], gid_t(*gid)))
                return false;
            found = group_entry{std::string(fields[group_field]), gid_t(*gid), {}};
            std::string_view members = fields.size() > members_field ? fields[members_field] : "";
            while (!members.empty())
                found->members.emplace_back(take_until(members, ','));
            return true;
        });
    return found;
}

} // namespace

std::optional<account> find_account(std::string_view name_or_number)
{
    if (std::optional<account> named =
            account_where([&](std::string_view name, uid_t) { return name == name_or_number; }))
        return named;
    std::optional<long> uid = id_in(name_or_number);
    return uid ? account_of(uid_t(*uid)) : std::nullopt;
}

std::optional<uid_t> user_id(std::string_view name_or_number)
{
    std::optional<account> listed = find_account(name_or_number);
    std::optional<long> number = id_in(name_or_number);
    return listed   ? std::optional(listed->uid)
           : number ? std::optional(uid_t(*number))
                    : std::nullopt;
}

std::optional<account> account_of(uid_t wanted)
{
    return account_where([&](std::string_view, uid_t uid) { return uid == wanted; });
}

std::optional<group_entry> find_group(std::string_view name_or_number)
{
    if (std::optional<group_entry> named =
            group_where([&](std::string_view name, gid_t) { return name == name_or_number; }))
        return named;
    std::optional<long> gid = id_in(name_or_number);
    return gid ? group_of(gid_t(*gid)) : std::nullopt;
}

std::optional<gid_t> group_id(std::string_view name_or_number)
{
    std::optional<group_entry> listed = find_group(name_or_number);
    std::optional<long> number = id_in(name_or_number);
    return listed   ? std::optional(listed->gid)
           : number ? std::optional(gid_t(*number))
                    : std::nullopt;
}

std::optional<group_entry> group_of(gid_t wanted)
{
    return group_where([&](std::string_view, gid_t gid) { return gid == wanted; });
}

std::vector<gid_t> groups_of(const account& user)
{
    std::vector<gid_t> groups;
    for_each_entry(group_path, members_field + 1, [&](const std::vector<std::string_view>& fields) {
        std::optional<long> gid = id_in(fields[group_id_field]);
        std::string_view members = fields[members_field];
        bool listed = false;
        while (!members.empty())
            listed |= take_until(members, ',') == user.name;
        if (gid && listed && gid_t(*gid) != user.gid &&
            std::ranges::find(groups, *gid) == groups.end())
            groups.push_back(gid_t(*gid));
        return false;
    });
    return groups;
}

std::string user_name(uid_t uid)
{
    std::optional<account> listed = account_of(uid);
    return listed ? listed->name : std::string(formatted("%u", uid).c_str());
}

std::string group_name(gid_t gid)
{
    std::optional<group_entry> listed = group_of(gid);
    return listed ? listed->name : std::string(formatted("%u", gid).c_str());
}
