// echo, cat, wc, true and false.

#include "commands/commands.h"
#include "lib/string.h"

#include <utility>

namespace {

struct counts {
    unsigned lines = 0;
    unsigned words = 0;
    unsigned bytes = 0;
};

void put_counts(const invocation& call, counts counted, const char* name)
{
    // Without options all three counts are shown. Their order is lines, words, bytes, however the
    // options were given.
    bool all = !call.has('l') && !call.has('w') && !call.has('c');
    std::string line;
    for (auto [option, count] :
         {std::pair{'l', counted.lines}, {'w', counted.words}, {'c', counted.bytes}}) {
        if (all || call.has(option))
            line += formatted(" %u", count).c_str();
    }
    if (!call.operands.empty())
        line.append(" ").append(name);
    // Each count brought its own leading space, and the first one is dropped: " 1 2 6" becomes "1
    // 2 6".
    put(line.substr(1) + "\n");
}

} // namespace

void command_true(const invocation&) {}

void command_false(const invocation&)
{
    exit_status = 1;
}

void command_echo(const invocation& call)
{
    // Only the first operand can be the option, so "echo -n -n" prints "-n".
    bool no_newline = !call.operands.empty() && strcmp(call.operands[0], "-n") == 0;
    std::string line;
    const char* separator = "";
    // The exchange hands out the empty separator once and a space from then on.
    for (const char* word : call.operands.subspan(no_newline))
        line.append(std::exchange(separator, " ")).append(word);
    put(no_newline ? line : line + "\n");
}

void command_cat(const invocation& call)
{
    for_each_input(call.operands, [](int input, const char* name) {
        for_each_piece(input, name, [](std::string_view piece) {
            put(piece);
            return true;
        });
    });
}

void command_wc(const invocation& call)
{
    counts total;
    for_each_input(call.operands, [&](int input, const char* name) {
        counts counted;
        // Kept outside the piece callback, so that a word split between two reads counts once. The
        // text "ab cd" with a newline gives 1 line, 2 words and 6 bytes; a last line without a
        // newline adds no line.
        bool in_word = false;
        for_each_piece(input, name, [&](std::string_view piece) {
            for (char character : piece) {
                counted.lines += character == '\n';
                counted.words += !in_word && !is_space(character);
                in_word = !is_space(character);
            }
            counted.bytes += piece.size();
            return true;
        });
        // After a read error the counts so far are still printed and added to the total.
        put_counts(call, counted, name);
        total = {total.lines + counted.lines, total.words + counted.words,
                 total.bytes + counted.bytes};
    });
    if (call.operands.size() > 1)
        put_counts(call, total, "total");
}
