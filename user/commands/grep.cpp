// grep, with patterns made of ^ $ . * [set] [^set] and \ before a character that stands for itself.

#include "commands/commands.h"
#include "lib/string.h"

#include <algorithm>

namespace {

constexpr int status_no_match = 1;
constexpr int status_error = 2;

// The start of the pattern that stands for one character.
std::string_view first_atom(std::string_view pattern)
{
    if (pattern[0] == '[') {
        size_t end = pattern.find(']', pattern.starts_with("[^") ? 3 : 2);
        if (end != pattern.npos)
            return pattern.substr(0, end + 1);
    }
    return pattern.substr(0, pattern[0] == '\\' ? 2 : 1);
}

bool set_contains(std::string_view set, u8 character)
{
    while (!set.empty()) {
        std::string_view range = set.substr(0, set.size() > 2 && set[1] == '-' ? 3 : 1);
        if (u8(range.front()) <= character && character <= u8(range.back()))
            return true;
        set.remove_prefix(range.size());
    }
    return false;
}

bool atom_matches(std::string_view atom, char character)
{
    if (atom.size() <= 2)
        return atom == "." || atom.back() == character;
    bool negated = atom[1] == '^';
    atom.remove_prefix(1 + negated);
    atom.remove_suffix(1);
    return set_contains(atom, character) != negated;
}

bool matches_here(std::string_view pattern, std::string_view text)
{
    while (!pattern.empty()) {
        if (pattern == "$")
            return text.empty();
        std::string_view atom = first_atom(pattern);
        bool repeats = pattern.substr(atom.size()).starts_with('*');
        if (repeats && matches_here(pattern.substr(atom.size() + 1), text))
            return true;
        if (text.empty() || !atom_matches(atom, text[0]))
            return false;
        text.remove_prefix(1);
        if (!repeats)
            pattern.remove_prefix(atom.size());
    }
    return true;
}

bool matches(std::string_view pattern, std::string_view text)
{
    if (pattern.starts_with('^'))
        return matches_here(pattern.substr(1), text);
    for (size_t start = 0; start <= text.size(); start++) {
        if (matches_here(pattern, text.substr(start)))
            return true;
    }
    return false;
}

std::string folded(const invocation& call, std::string text)
{
    if (call.has('i'))
        std::ranges::transform(text, text.begin(), to_lower);
    return text;
}

void for_each_line(int input, const char* name, const std::function<void(const std::string&)>& take)
{
    std::string line;
    for_each_piece(input, name, [&](std::string_view piece) {
        for (char character : piece) {
            if (character != '\n') {
                line += character;
            } else {
                take(line);
                line.clear();
            }
        }
        return true;
    });
    if (!line.empty())
        take(line);
}

// Gives the number of lines selected.
unsigned search(const invocation& call, int input, const char* name)
{
    std::string pattern = folded(call, call.operands[0]);
    std::string label = call.operands.size() > 2 ? std::string(name) + ":" : "";
    unsigned number = 0;
    unsigned selected = 0;
    for_each_line(input, name, [&](const std::string& line) {
        number++;
        if (matches(pattern, folded(call, line)) == call.has('v'))
            return;
        selected++;
        if (call.has('q'))
            sys::exit(0);
        if (!call.has('c'))
            put(label + (call.has('n') ? formatted("%u:", number).c_str() : "") + line + "\n");
    });
    if (call.has('c'))
        put_formatted("%s%u\n", label.c_str(), selected);
    return selected;
}

} // namespace

void command_grep(const invocation& call)
{
    unsigned selected = 0;
    for_each_input(call.operands.subspan(1),
                   [&](int input, const char* name) { selected += search(call, input, name); });
    if (exit_status)
        exit_status = status_error;
    else if (!selected)
        exit_status = status_no_match;
}
