#include "sh/expand.h"

#include "lib/string.h"
#include "runtime/text.h"
#include "sh/variables.h"

#include <utility>

namespace {

// Removes the name that follows a dollar sign. Empty if there is none.
std::string_view take_name(std::string_view& rest)
{
    if (rest.starts_with('{') && rest.contains('}'))
        return take_until(rest, '}').substr(1);
    bool special = !rest.empty() && std::string_view("?$!#*@0123456789").contains(rest[0]);
    std::string_view name = rest.substr(0, special ? 1 : name_length(rest));
    rest.remove_prefix(name.size());
    return name;
}

class expander {
public:
    explicit expander(bool splitting) : splitting_(splitting) {}

    void add_word(std::string_view rest)
    {
        in_field_ = false;
        char quote = 0;
        while (!rest.empty()) {
            char character = rest[0];
            rest.remove_prefix(1);
            if (quote ? character == quote : character == '\'' || character == '"') {
                quote = quote ? 0 : character;
                field(); // even empty quotes make a field
            } else if (quote != '\'' && character == '$') {
                add_variable(take_name(rest), quote);
            } else if (quote != '\'' && character == '\\' && !rest.empty() &&
                       (!quote || std::string_view("$\"\\").contains(rest[0]))) {
                field() += rest[0];
                rest.remove_prefix(1);
            } else {
                field() += character;
            }
        }
    }

    word_list fields;

private:
    void add_variable(std::string_view name, bool quoted)
    {
        if (name.empty()) {
            field() += '$';
            return;
        }
        for (char character : value_of(name)) {
            if (splitting_ && !quoted && is_space(character))
                in_field_ = false;
            else
                field() += character;
        }
    }

    std::string& field()
    {
        if (!std::exchange(in_field_, true))
            fields.emplace_back();
        return fields.back();
    }

    bool splitting_;
    bool in_field_ = false;
};

} // namespace

word_list expand_words(const word_list& words)
{
    expander expansion(true);
    for (const std::string& word : words) {
        if (word == "\"$@\"")
            expansion.fields.insert(expansion.fields.end(), parameters.positional.begin() + 1,
                                    parameters.positional.end());
        else
            expansion.add_word(word);
    }
    return expansion.fields;
}

std::string expand_whole(std::string_view word)
{
    expander expansion(false);
    expansion.add_word(word);
    return expansion.fields.empty() ? "" : expansion.fields[0];
}
