// insmod, rmmod, lsmod and modprobe.

#include "commands/commands.h"
#include "commands/module_linker.h"
#include "runtime/directory.h"

#include <algorithm>

namespace {

constexpr const char* module_folder = "/lib/modules";
constexpr std::string_view suffix = ".o";

// A link to a module is another name to ask for it by; it is loaded under its own.
std::string module_name_of(const char* path)
{
    char target[PATH_MAX] = {};
    std::string_view name =
        base_name(sys::readlink(path, target, sizeof target - 1) > 0 ? target : path);
    if (name.ends_with(suffix))
        name.remove_suffix(suffix.size());
    return std::string{name};
}

u32 flags_from(const invocation& call)
{
    return call.has('k') ? MODULE_AUTOCLEAN : 0;
}

bool is_module(const char* path, const object_file& object)
{
    // A file that could not be read has had its complaint.
    if (!object.is_sound() && exit_status == 0)
        complain(path, error_text(-ENOEXEC));
    return object.is_sound();
}

bool exports(const object_file& object, std::string_view name)
{
    return object.is_sound() &&
           std::ranges::any_of(object.symbols(), [&](const elf::symbol& symbol) {
               return object.is_exported(symbol) && object.name_of(symbol) == name;
           });
}

// The path of an installed module that has the symbol, or nothing.
std::string find_provider(std::string_view symbol)
{
    for (const std::string& name :
         list_directory(module_folder).value_or(std::vector<std::string>{})) {
        std::string path = join_path(module_folder, name);
        if (name.ends_with(suffix) && exports(object_file{file_contents(path.c_str())}, symbol))
            return path;
    }
    return {};
}

// Loads a module after those that it needs. `waiting` are the modules that need this one.
bool probe(const std::string& path, u32 flags, std::vector<std::string> waiting)
{
    std::string name = module_name_of(path.c_str());
    if (std::ranges::contains(loaded_module_names(), name))
        return true;
    if (std::ranges::contains(waiting, name))
        return check(name, -ELOOP);

    object_file object{file_contents(path.c_str())};
    if (!is_module(path.c_str(), object))
        return false;

    waiting.push_back(name);
    for (const char* symbol : unresolved_symbols(object)) {
        std::string provider = find_provider(symbol);
        if (!provider.empty() && !probe(provider, flags | MODULE_AUTOCLEAN, waiting))
            return false;
    }
    return insert_module(name.c_str(), object, flags);
}

} // namespace

void command_insmod(const invocation& call)
{
    const char* path = call.operands[0];
    object_file object{file_contents(path)};
    if (is_module(path, object))
        insert_module(module_name_of(path).c_str(), object, flags_from(call));
}

void command_rmmod(const invocation& call)
{
    if (call.has('a'))
        check("-a", sys::module_delete(nullptr));
    else if (call.operands.empty())
        exit_with_usage();
    for (const char* name : call.operands)
        check(name, sys::module_delete(name));
}

void command_lsmod(const invocation&)
{
    put("Module                  Size  Used by\n");
    put(file_contents("/proc/modules"));
}

void command_modprobe(const invocation& call)
{
    if (call.has('s'))
        sys::close(standard_error);

    // The kernel passes on names that programs chose, and those must not lead out of the folder.
    std::string name = call.operands[0];
    if (name.contains('/'))
        return complain(name, error_text(-EINVAL));
    probe(join_path(module_folder, name.append(suffix)), flags_from(call), {});
}
