// head, tail and tee.

#include "commands/commands.h"

#include <vector>

namespace {

constexpr long default_lines = 10;

long lines_wanted(const invocation& call)
{
    const char* count = call.value('n');
    return count ? number_operand(count) : default_lines;
}

// With more than one file, each one's lines follow its name.
void put_heading(const invocation& call, const char* name, bool& first)
{
    if (call.operands.size() > 1)
        put_formatted("%s==> %s <==\n", std::exchange(first, false) ? "" : "\n", name);
}

} // namespace

void command_head(const invocation& call)
{
    const long wanted = lines_wanted(call);
    bool first = true;
    for_each_input(call.operands, [&](int input, const char* name) {
        put_heading(call, name, first);
        long left = wanted;
        if (left == 0)
            return;
        for_each_piece(input, name, [&](std::string_view piece) {
            size_t end = 0;
            while (left && end < piece.size()) {
                size_t newline = piece.find('\n', end);
                end = newline == piece.npos ? piece.size() : newline + 1;
                left -= newline != piece.npos;
            }
            put(piece.substr(0, end));
            return left > 0;
        });
    });
}

// Keeps the whole input: what the root holds is small.
void command_tail(const invocation& call)
{
    const long wanted = lines_wanted(call);
    bool first = true;
    for_each_input(call.operands, [&](int input, const char* name) {
        put_heading(call, name, first);
        std::string text;
        for_each_piece(input, name, [&](std::string_view piece) {
            text += piece;
            return true;
        });
        // The newline that ends the last line starts no line.
        size_t start = text.size() - (text.ends_with('\n') ? 1 : 0);
        for (long seen = 0; start > 0; start--) {
            if (text[start - 1] == '\n' && ++seen == wanted)
                break;
        }
        if (wanted)
            put(std::string_view(text).substr(start));
    });
}

// A file that cannot be opened or written is left out, with a complaint.
void command_tee(const invocation& call)
{
    const u32 flags = O_WRONLY | O_CREAT | (call.has('a') ? O_APPEND : O_TRUNC);
    std::vector<int> files;
    for (const char* path : call.operands) {
        long file = sys::open(path, flags, 0666);
        files.push_back(check(path, file) ? int(file) : -1);
    }
    for_each_piece(standard_input, "standard input", [&](std::string_view piece) {
        put(piece);
        for (size_t index = 0; index < files.size(); index++) {
            if (files[index] >= 0 && !check(call.operands[index], write_all(files[index], piece))) {
                sys::close(files[index]);
                files[index] = -1;
            }
        }
        return true;
    });
    for (int file : files) {
        if (file >= 0)
            sys::close(file);
    }
}
