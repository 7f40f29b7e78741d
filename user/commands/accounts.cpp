// Reading /etc/passwd and /etc/group. Both are small, and read again at each look-up.

#include "commands/accounts.h"

#include "commands/command.h"
#include "runtime/text.h"

namespace {

// Looks up users and groups by name or number, straight from the text of the two files. The public
// functions find one line through line_naming, or walk all of them in groups_of, then cut out
// fields with field_at and turn numbers into ids with id_in. Nothing is cached, so two calls in a
// row can see different contents. A line without a usable id counts as not listed.
constexpr const char* passwd_path = "/etc/passwd";
constexpr const char* group_path = "/etc/group";

// name:password:uid:gid:comment:home:shell
enum passwd_field { user_field = 0, uid_field = 2, gid_field = 3, home_field = 5, shell_field = 6 };
// name:password:gid:member,member
enum group_field { group_field = 0, group_id_field = 2, members_field = 3 };

// Empty if the file cannot be read: then nobody is listed.
std::string text_of(const char* path)
{
    std::string text;
    char buffer[KB];
    descriptor file{sys::open(path, O_RDONLY)};
    // A read error ends the loop like the end of the file, and the text before it is kept.
    for (long count; file >= 0 && (count = sys::read(file, buffer, sizeof buffer)) > 0;)
        text.append(buffer, count);
    return text;
}

std::string_view field_at(std::string_view line, unsigned index)
{
    // Drops the fields before the wanted one: index 2 of "root:x:0:0" drops "root" and "x" and
    // returns "0". The result points into the caller's text.
    while (index--)
        take_until(line, ':');
    return take_until(line, ':');
}

std::optional<u32> id_in(std::string_view text)
{
    std::optional<long> number = parse_number(text);
    // Negative numbers are refused here, since "-1" would otherwise become 4294967295.
    return number && *number >= 0 ? std::optional(u32(*number)) : std::nullopt;
}

// The first line whose field `index` is `wanted`, or else the first whose number field is the
// number that `wanted` may be.
std::string line_naming(const char* path, unsigned number_index, std::string_view wanted)
{
    const std::string text = text_of(path);
    // The whole file is searched by name before any number is tried, so a user named "100" wins
    // over uid 100 wherever the lines stand. Numbers are compared as text: "007" does not find 7.
    for (unsigned index : {0U, number_index}) {
        for (std::string_view rest = text; !rest.empty();) {
            std::string_view line = take_until(rest, '\n');
            if (field_at(line, index) == wanted)
                return std::string(line);
        }
    }
    return {};
}

bool lists(std::string_view members, std::string_view name)
{
    while (!members.empty()) {
        // Whole names are compared, so "ann" is not found in "anna,bob".
        if (take_until(members, ',') == name)
            return true;
    }
    return false;
}

} // namespace

std::optional<account> find_account(std::string_view name_or_number)
{
    const std::string line = line_naming(passwd_path, uid_field, name_or_number);
    std::optional<u32> uid = id_in(field_at(line, uid_field));
    std::optional<u32> gid = id_in(field_at(line, gid_field));
    // An unlisted name arrives here as an empty line, which has no ids.
    if (!uid || !gid)
        return {};
    return account{std::string(field_at(line, user_field)), *uid, *gid,
                   std::string(field_at(line, home_field)),
                   std::string(field_at(line, shell_field))};
}

std::optional<group_entry> find_group(std::string_view name_or_number)
{
    const std::string line = line_naming(group_path, group_id_field, name_or_number);
    std::optional<u32> gid = id_in(field_at(line, group_id_field));
    if (!gid)
        return {};
    return group_entry{std::string(field_at(line, group_field)), *gid};
}

std::optional<uid_t> user_id(std::string_view name_or_number)
{
    std::optional<account> listed = find_account(name_or_number);
    // The list comes first, so a user named "100" with uid 5 gives 5. An unlisted "1234" gives
    // 1234.
    return listed ? std::optional(listed->uid) : id_in(name_or_number);
}

std::optional<gid_t> group_id(std::string_view name_or_number)
{
    std::optional<group_entry> listed = find_group(name_or_number);
    return listed ? std::optional(listed->gid) : id_in(name_or_number);
}

std::vector<gid_t> groups_of(const account& user)
{
    std::vector<gid_t> groups;
    const std::string text = text_of(group_path);
    for (std::string_view rest = text; !rest.empty();) {
        std::string_view line = take_until(rest, '\n');
        std::optional<u32> gid = id_in(field_at(line, group_id_field));
        // The user's own group is left out even where it lists the user. A gid that stands on two
        // matching lines is added twice.
        if (gid && *gid != user.gid && lists(field_at(line, members_field), user.name))
            groups.push_back(*gid);
    }
    return groups;
}

std::string user_name(uid_t uid)
{
    const formatted number("%u", uid);
    std::optional<account> listed = find_account(number);
    // The number may have matched an account by name: with a user named "100" whose uid is 5, uid
    // 100 must stay "100".
    return listed && listed->uid == uid ? listed->name : std::string(number.c_str());
}

std::string group_name(gid_t gid)
{
    const formatted number("%u", gid);
    std::optional<group_entry> listed = find_group(number);
    return listed && listed->gid == gid ? listed->name : std::string(number.c_str());
}
