// The shell's grammar:
//
//     line      chain { (";" | "&") chain }
//     chain     pipeline { ("&&" | "||") pipeline }
//     pipeline  command { "|" command }
//     command   { word | [digit] ("<" | ">" | ">>" | "<&" | ">&") word }
//
// Words keep their quotes and dollar signs until the moment their command runs.
#pragma once

#include <expected>
#include <string>
#include <vector>

using word_list = std::vector<std::string>;

struct redirection {
    enum class kind { read, write, append, duplicate };

    int descriptor;
    kind how;
    std::string target;
};

struct command {
    word_list assignments;
    word_list words;
    std::vector<redirection> redirections;
};

struct pipeline {
    enum class condition { always, after_success, after_failure };

    condition runs = condition::always;
    std::vector<command> commands;
    std::string text;
};

struct chain {
    std::vector<pipeline> pipelines;
    bool in_background = false;
    std::string text;
};

enum class syntax_error {
    unfinished, // another line may complete it
    misplaced_operator,
};

// `text` ends with a newline.
std::expected<std::vector<chain>, syntax_error> parse(std::string_view text);

// How much of the text's start is a variable's name.
size_t name_length(std::string_view text);
