// The users and groups of /etc/passwd and /etc/group, for the commands that name them.
#pragma once

#include "abi/types.h"

#include <optional>
#include <string>
#include <vector>

struct account {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::string home;
    std::string shell;
};

struct group_entry {
    std::string name;
    gid_t gid;
};

// A listed one, by name, or by number if the text is one.
std::optional<account> find_account(std::string_view name_or_number);
std::optional<group_entry> find_group(std::string_view name_or_number);

// The number of a listed name, or any number.
std::optional<uid_t> user_id(std::string_view name_or_number);
std::optional<gid_t> group_id(std::string_view name_or_number);

// The groups that list the user as a member, besides its own.
std::vector<gid_t> groups_of(const account& user);

// The name if there is one, else the number.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);
