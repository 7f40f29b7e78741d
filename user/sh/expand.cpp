/*
 * Turns typed words into the final ones: variables are replaced, quotes and backslashes taken
 * away, unquoted values split at white space, and patterns swapped for matching paths. An
 * `expander` builds each field twice in step, as plain text and as a pattern, and settles which to
 * use at the end of the word. One word may therefore give no field, one or several.
 */
#include "sh/expand.h"

#include "lib/string.h"
#include "runtime/text.h"
#include "sh/patterns.h"
#include "sh/variables.h"

#include <utility>

namespace {

// Removes the name that follows a dollar sign. Empty if there is none.
std::string_view take_name(std::string_view& rest)
{
    if (rest.starts_with('{') && rest.contains('}'))
        return take_until(rest, '}').substr(1);
    // A special name is a single character, so "$10" is the value of "1" followed by a plain 0.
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
                // Outside quotes a backslash protects whatever follows; in double quotes only a
                // dollar sign, a quote or another backslash. Elsewhere it is kept as text, as is
                // one at the end of the word.
                add(rest[0], true);
                rest.remove_prefix(1);
            } else {
                add(character, quote != 0);
            }
        }
        finish_word();
    }

    word_list fields;

private:
    void add_variable(std::string_view name, bool quoted)
    {
        if (name.empty()) {
            add('$', quoted);
            return;
        }
        for (char character : value_of(name)) {
            // White space only ends the field, and the next character opens a new one. A value of
            // " x  y " thus gives two fields, and an empty unquoted value gives none.
            if (splitting_ && !quoted && is_space(character))
                in_field_ = false;
            else
                add(character, quoted);
        }
    }

    void field()
    {
        if (!std::exchange(in_field_, true)) {
            word_.emplace_back();
            patterns_.emplace_back();
        }
    }

    // The field's pattern has a backslash before each character that quoting made ordinary.
    void add(char character, bool quoted)
    {
        field();
        word_.back() += character;
        // A quoted star becomes "\*" and matches only itself. A backslash is escaped even when
        // unquoted, as it may come from a variable's value.
        if ((quoted && character != '/') || character == '\\')
            patterns_.back() += '\\';
        patterns_.back() += character;
    }

    // With splitting, a field that is a pattern becomes the paths it matches, unless it matches
    // none.
    void finish_word()
    {
        for (size_t each = 0; each < word_.size(); each++) {
            word_list paths = splitting_ ? matching_paths(patterns_[each]) : word_list();
            // The plain text is used here, so an unmatched pattern appears without the added
            // backslashes.
            if (paths.empty())
                paths.push_back(std::move(word_[each]));
            for (std::string& path : paths)
                fields.push_back(std::move(path));
        }
        word_.clear();
        patterns_.clear();
    }

    bool splitting_;
    bool in_field_ = false;
    word_list word_;     // the fields of the word being added
    word_list patterns_; // and theirs
};

} // namespace

word_list expand_words(const word_list& words)
{
    expander expansion(true);
    for (const std::string& word : words) {
        // Each argument stays one field, spaces and all, and no arguments give no field. Element 0
        // is passed over, so the list must not be empty.
        if (word == "\"$@\"")
            expansion.fields.insert(expansion.fields.end(), parameters.positional.begin() + 1,
                                    parameters.positional.end());
        else
            expansion.add_word(word);
    }
    return expansion.fields;
}

// Without splitting a word yields at most one field, so the first is the whole result.
std::string expand_whole(std::string_view word)
{
    expander expansion(false);
    expansion.add_word(word);
    return expansion.fields.empty() ? "" : expansion.fields[0];
}
