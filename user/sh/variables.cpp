#include "sh/variables.h"

#include "runtime/output.h"
#include "runtime/text.h"

#include <algorithm>

shell_parameters parameters;

namespace {

struct variable {
    std::string name;
    std::string value;
    bool exported = false;
};
std::vector<variable> variables;

variable* find_variable(std::string_view name)
{
    auto found = std::ranges::find(variables, name, &variable::name);
    return found == variables.end() ? nullptr : &*found;
}

std::string decimal(int number)
{
    return formatted("%d", number).c_str();
}

std::string all_arguments()
{
    std::string joined;
    for (size_t index = 1; index < parameters.positional.size(); index++)
        joined += (index > 1 ? " " : "") + parameters.positional[index];
    return joined;
}

} // namespace

std::string value_of(std::string_view name)
{
    if (name == "?")
        return decimal(parameters.last_status);
    if (name == "$")
        return decimal(parameters.shell_pid);
    if (name == "!")
        return parameters.background_pid ? decimal(parameters.background_pid) : "";
    if (name == "#")
        return decimal(parameters.positional.size() - 1);
    if (name == "*" || name == "@")
        return all_arguments();
    if (std::optional<size_t> index = parse_number(name))
        return *index < parameters.positional.size() ? parameters.positional[*index] : "";
    variable* found = find_variable(name);
    return found ? found->value : "";
}

void assign(std::string_view assignment, bool exported)
{
    bool has_value = assignment.contains('=');
    std::string_view name = take_until(assignment, '=');
    variable* target = find_variable(name);
    if (!target)
        target = &variables.emplace_back(std::string(name));
    if (has_value)
        target->value = assignment;
    target->exported |= exported;
}

word_list exported_variables()
{
    word_list list;
    for (const variable& each : variables) {
        if (each.exported)
            list.push_back(each.name + "=" + each.value);
    }
    return list;
}
