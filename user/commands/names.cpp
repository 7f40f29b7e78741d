// pwd, mkdir, rmdir, mknod, chmod, chown and touch.

#include "commands/accounts.h"
#include "commands/commands.h"
#include "lib/string.h"
#include "runtime/text.h"

namespace {

constexpr mode_t new_node_mode = 0666;
constexpr u32 unchanged_id = ~0U;
constexpr long largest_device_part = 0xff;

struct letter_bits {
    char letter;
    mode_t bits;
};
constexpr letter_bits classes[] = {{'u', 04700}, {'g', 02070}, {'o', 01007}, {'a', 07777}};
constexpr letter_bits rights[] = {
    {'r', 0444}, {'w', 0222}, {'x', 0111}, {'s', S_ISUID | S_ISGID}, {'t', S_ISVTX}};

mode_t bits_of(std::string_view letters, std::span<const letter_bits> known)
{
    mode_t all = 0;
    for (char wanted : letters) {
        mode_t found = 0;
        for (auto [letter, bits] : known)
            found |= letter == wanted ? bits : 0;
        if (!found)
            exit_with_usage();
        all |= found;
    }
    return all;
}

// Takes an octal number, or clauses such as "u+x,go=r".
mode_t changed_mode(mode_t mode, std::string_view change)
{
    if (change.empty() || is_digit(change[0]))
        return number_operand(change, 8);
    while (!change.empty()) {
        std::string_view clause = take_until(change, ',');
        size_t sign = clause.find_first_of("+-=");
        if (sign == clause.npos)
            exit_with_usage();
        mode_t whose = bits_of(sign ? clause.substr(0, sign) : "a", classes);
        mode_t bits = whose & bits_of(clause.substr(sign + 1), rights);
        if (clause[sign] == '=')
            mode &= ~whose;
        mode = clause[sign] == '-' ? mode & ~bits : mode | bits;
    }
    return mode;
}

int make_with_parents(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != path.npos; slash = path.find('/', slash + 1))
        sys::mkdir(path.substr(0, slash).c_str(), S_ACCESS_BITS);
    int error = sys::mkdir(path.c_str(), S_ACCESS_BITS);
    stat_record status;
    return sys::stat(path.c_str(), &status) == 0 && (status.mode & S_IFMT) == S_IFDIR ? 0 : error;
}

} // namespace

void command_pwd(const invocation&)
{
    char path[PATH_MAX];
    if (check(".", sys::getcwd(path, sizeof path)))
        put_formatted("%s\n", path);
}

void command_mkdir(const invocation& call)
{
    for (const char* path : call.operands)
        check(path, call.has('p') ? make_with_parents(path) : sys::mkdir(path, S_ACCESS_BITS));
}

void command_rmdir(const invocation& call)
{
    for (const char* path : call.operands)
        check(path, sys::rmdir(path));
}

void command_mknod(const invocation& call)
{
    const char* path = call.operands[0];
    std::string_view type = call.operands[1];
    if (type == "p" && call.operands.size() == 2) {
        check(path, sys::mknod(path, S_IFIFO | new_node_mode, 0));
        return;
    }
    if ((type != "b" && type != "c") || call.operands.size() != 4)
        exit_with_usage();

    long major = number_operand(call.operands[2]);
    long minor = number_operand(call.operands[3]);
    if (major > largest_device_part || minor > largest_device_part)
        return complain(path, "Device number out of range");
    check(path, sys::mknod(path, (type == "b" ? S_IFBLK : S_IFCHR) | new_node_mode,
                           make_device(major, minor)));
}

void command_chmod(const invocation& call)
{
    for (const char* path : call.operands.subspan(1)) {
        stat_record status;
        if (check(path, sys::stat(path, &status)))
            check(path, sys::chmod(
                            path, changed_mode(status.mode & S_PERMISSION_BITS, call.operands[0])));
    }
}

// OWNER, OWNER:GROUP or :GROUP, each a name or a number.
void command_chown(const invocation& call)
{
    std::string_view owner = call.operands[0];
    std::string_view group;
    if (size_t colon = owner.find(':'); colon != owner.npos) {
        group = owner.substr(colon + 1);
        owner = owner.substr(0, colon);
    }
    uid_t uid = unchanged_id;
    gid_t gid = unchanged_id;
    if (!owner.empty()) {
        std::optional<uid_t> found = user_id(owner);
        if (!found)
            return complain(owner, "No such user");
        uid = *found;
    }
    if (!group.empty()) {
        std::optional<gid_t> found = group_id(group);
        if (!found)
            return complain(group, "No such group");
        gid = *found;
    }
    if (uid == unchanged_id && gid == unchanged_id)
        exit_with_usage();
    for (const char* path : call.operands.subspan(1))
        check(path, call.has('h') ? sys::lchown(path, uid, gid) : sys::chown(path, uid, gid));
}

// Makes each file that is missing, and gives each that is there the present time.
void command_touch(const invocation& call)
{
    for (const char* path : call.operands) {
        int error = sys::utime(path, nullptr);
        if (error == -ENOENT && !call.has('c')) {
            descriptor made{sys::open(path, O_WRONLY | O_CREAT, new_node_mode)};
            error = made.error();
        }
        if (error != -ENOENT || !call.has('c'))
            check(path, error);
    }
}
