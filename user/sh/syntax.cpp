#include "sh/syntax.h"

#include "lib/string.h"
#include "runtime/output.h"

#include <optional>

namespace {

constexpr struct {
    std::string_view text;
    int descriptor;
    redirection::kind how;
} redirection_operators[] = {
    {">>", standard_output, redirection::kind::append},
    {">&", standard_output, redirection::kind::duplicate},
    {"<&", standard_input, redirection::kind::duplicate},
    {">", standard_output, redirection::kind::write},
    {"<", standard_input, redirection::kind::read},
};

bool is_assignment(std::string_view word)
{
    size_t length = name_length(word);
    return length && word.substr(length).starts_with('=');
}

// After the first error it sees no more text, so every loop ends by itself.
class parser {
public:
    explicit parser(std::string_view text) : rest_(text) {}

    std::expected<std::vector<chain>, syntax_error> parse_line()
    {
        std::vector<chain> chains;
        for (skip_lines(); !rest_.empty(); skip_lines()) {
            chain& next = chains.emplace_back(parse_chain());
            next.in_background = accept("&");
            if (!next.in_background && !accept(";") && !accept("\n"))
                fail_here();
        }
        if (error_)
            return std::unexpected(*error_);
        return chains;
    }

private:
    chain parse_chain()
    {
        chain result;
        const char* start = rest_.data();
        for (auto runs = pipeline::condition::always;; skip_lines()) {
            result.pipelines.emplace_back(parse_pipeline()).runs = runs;
            if (accept("&&"))
                runs = pipeline::condition::after_success;
            else if (accept("||"))
                runs = pipeline::condition::after_failure;
            else
                break;
        }
        result.text = text_since(start);
        return result;
    }

    pipeline parse_pipeline()
    {
        pipeline result;
        const char* start = rest_.data();
        result.commands.push_back(parse_command());
        while (!rest_.starts_with("||") && accept("|")) {
            skip_lines();
            result.commands.push_back(parse_command());
        }
        result.text = text_since(start);
        return result;
    }

    command parse_command()
    {
        command result;
        for (;;) {
            if (auto redirect = parse_redirection()) {
                result.redirections.push_back(*redirect);
                continue;
            }
            std::string word = parse_word();
            if (word.empty())
                break;
            bool assigns = result.words.empty() && is_assignment(word);
            (assigns ? result.assignments : result.words).push_back(word);
        }
        if (result.words.empty() && result.assignments.empty() && result.redirections.empty())
            fail_here();
        return result;
    }

    std::optional<redirection> parse_redirection()
    {
        skip_blanks();
        bool numbered = !rest_.empty() && is_digit(rest_[0]);
        for (auto [text, descriptor, how] : redirection_operators) {
            if (!rest_.substr(numbered).starts_with(text))
                continue;
            redirection result{numbered ? rest_[0] - '0' : descriptor, how, {}};
            rest_.remove_prefix(numbered + text.size());
            result.target = parse_word();
            if (result.target.empty())
                fail_here();
            return result;
        }
        return {};
    }

    std::string parse_word()
    {
        skip_blanks();
        std::string word;
        char quote = 0;
        while (!rest_.empty() && (quote || !std::string_view(" \t\n;&|<>").contains(rest_[0]))) {
            std::string_view piece = rest_.substr(0, rest_[0] == '\\' && quote != '\'' ? 2 : 1);
            rest_.remove_prefix(piece.size());
            if (piece[0] == quote)
                quote = 0;
            else if (!quote && (piece == "'" || piece == "\""))
                quote = piece[0];
            if (piece != "\\\n")
                word += piece;
        }
        if (quote)
            fail_here();
        if (!word.empty())
            word_end_ = rest_.data();
        return word;
    }

    void skip_blanks()
    {
        while (take(" ") || take("\t") || take("\\\n")) {
        }
        if (rest_.starts_with('#'))
            rest_.remove_prefix(rest_.find('\n'));
    }

    void skip_lines()
    {
        while (accept("\n")) {
        }
    }

    bool take(std::string_view text)
    {
        if (!rest_.starts_with(text))
            return false;
        rest_.remove_prefix(text.size());
        return true;
    }

    bool accept(std::string_view text)
    {
        skip_blanks();
        return take(text);
    }

    void fail_here()
    {
        if (!error_)
            error_ = rest_.empty() ? syntax_error::unfinished : syntax_error::misplaced_operator;
        rest_ = {};
    }

    std::string text_since(const char* start) const
    {
        return error_ ? std::string() : std::string(start, word_end_);
    }

    std::string_view rest_;
    const char* word_end_ = nullptr;
    std::optional<syntax_error> error_;
};

} // namespace

std::expected<std::vector<chain>, syntax_error> parse(std::string_view text)
{
    return parser(text).parse_line();
}

size_t name_length(std::string_view text)
{
    constexpr u8 letter = character_class::upper | character_class::lower;
    size_t length = 0;
    for (char character : text) {
        if (!has_class(character, letter) && character != '_' && !(length && is_digit(character)))
            break;
        length++;
    }
    return length;
}
