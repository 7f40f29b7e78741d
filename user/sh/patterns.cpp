#include "sh/patterns.h"

#include "runtime/directory.h"
#include "runtime/files.h"

#include <algorithm>

namespace {

// Removes the first character, which a backslash before it makes ordinary.
char take_character(std::string_view& text)
{
    bool escaped = text.size() > 1 && text[0] == '\\';
    char character = text[escaped];
    text.remove_prefix(escaped + 1);
    return character;
}

bool is_pattern(std::string_view text)
{
    while (!text.empty()) {
        if (std::string_view("*?[").contains(text[0]))
            return true;
        take_character(text);
    }
    return false;
}

std::string without_escapes(std::string_view text)
{
    std::string plain;
    while (!text.empty())
        plain += take_character(text);
    return plain;
}

// The length of the bracket expression that starts the pattern, up to its "]"; 0 if it does not
// close, and then its "[" is an ordinary character.
size_t bracket_length(std::string_view pattern)
{
    std::string_view rest = pattern.substr(1);
    if (rest.starts_with('!') || rest.starts_with('^'))
        rest.remove_prefix(1);
    if (rest.starts_with(']'))
        rest.remove_prefix(1);
    while (!rest.empty() && rest[0] != ']')
        take_character(rest);
    return rest.empty() ? 0 : pattern.size() - rest.size() + 1;
}

// `set` is what lies between the brackets: characters and ranges such as "a-z", all of them
// negated by a first "!" or "^".
bool in_set(std::string_view set, char wanted)
{
    bool negated = set.starts_with('!') || set.starts_with('^');
    set.remove_prefix(negated);
    bool found = false;
    while (!set.empty()) {
        u8 low = take_character(set);
        u8 high = low;
        if (set.size() > 1 && set[0] == '-') {
            set.remove_prefix(1);
            high = take_character(set);
        }
        found |= low <= u8(wanted) && u8(wanted) <= high;
    }
    return found != negated;
}

bool matches(std::string_view pattern, std::string_view name)
{
    while (!pattern.empty()) {
        if (pattern[0] == '*') {
            while (pattern.starts_with('*'))
                pattern.remove_prefix(1);
            for (size_t skipped = 0; skipped <= name.size(); skipped++) {
                if (matches(pattern, name.substr(skipped)))
                    return true;
            }
            return false;
        }
        if (name.empty())
            return false;
        size_t bracket = pattern[0] == '[' ? bracket_length(pattern) : 0;
        if (bracket) {
            if (!in_set(pattern.substr(1, bracket - 2), name[0]))
                return false;
            pattern.remove_prefix(bracket);
        } else if (pattern[0] == '?') {
            pattern.remove_prefix(1);
        } else if (take_character(pattern) != name[0]) {
            return false;
        }
        name.remove_prefix(1);
    }
    return name.empty();
}

// Extends `path`, which is empty or ends with "/", by each name in it that the first part of
// `rest` matches, and goes on with the parts after it. A part without a pattern is taken as it
// stands; only at the end must it exist.
void add_matches(const std::string& path, std::string_view rest, word_list& found)
{
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    std::string_view after = slash == rest.npos ? "" : rest.substr(slash + 1);
    auto go_on = [&](const std::string& extended) {
        if (slash != rest.npos)
            add_matches(extended + "/", after, found);
        else
            found.push_back(extended);
    };

    if (!is_pattern(part)) {
        std::string extended = path + without_escapes(part);
        stat_record status;
        if (slash != rest.npos || sys::lstat(extended.c_str(), &status) == 0)
            go_on(extended);
        return;
    }
    auto names = list_directory(path.empty() ? "." : path.c_str());
    if (!names)
        return;
    bool dot_named = part.starts_with('.') || part.starts_with("\\.");
    word_list matched; // in order
    for (std::string& name : *names) {
        bool hidden = name.starts_with('.') && !dot_named;
        if (!hidden && name != "." && name != ".." && matches(part, name))
            matched.insert(std::ranges::upper_bound(matched, name), std::move(name));
    }
    for (const std::string& name : matched)
        go_on(path + name);
}

} // namespace

word_list matching_paths(std::string_view pattern)
{
    word_list found;
    if (is_pattern(pattern))
        add_matches("", pattern, found);
    return found;
}
