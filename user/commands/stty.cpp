// stty.

#include "commands/commands.h"
#include "lib/string.h"
#include "runtime/text.h"

namespace {

constexpr const char* terminal_name = "standard input";

// One named setting: a pointer to the termios word that holds it, and the bits it sets there. The
// mask covers the whole field that the value replaces. For a single flag that is the flag itself,
// while cs5 to cs8 share CSIZE, so choosing cs7 first clears whatever size was set.
struct mode {
    std::string_view name;
    u32 termios::* flags;
    u32 value;
    u32 mask = value;
};
// Entries of one flag word must stay next to each other, since show starts a new output line each
// time the word changes.
constexpr mode modes[] = {
    {"parenb", &termios::c_cflag, PARENB},   {"parodd", &termios::c_cflag, PARODD},
    {"cstopb", &termios::c_cflag, CSTOPB},   {"hupcl", &termios::c_cflag, HUPCL},
    {"cread", &termios::c_cflag, CREAD},     {"clocal", &termios::c_cflag, CLOCAL},
    {"crtscts", &termios::c_cflag, CRTSCTS}, {"cs5", &termios::c_cflag, CS5, CSIZE},
    {"cs6", &termios::c_cflag, CS6, CSIZE},  {"cs7", &termios::c_cflag, CS7, CSIZE},
    {"cs8", &termios::c_cflag, CS8, CSIZE},  {"ignbrk", &termios::c_iflag, IGNBRK},
    {"brkint", &termios::c_iflag, BRKINT},   {"ignpar", &termios::c_iflag, IGNPAR},
    {"parmrk", &termios::c_iflag, PARMRK},   {"inpck", &termios::c_iflag, INPCK},
    {"istrip", &termios::c_iflag, ISTRIP},   {"inlcr", &termios::c_iflag, INLCR},
    {"igncr", &termios::c_iflag, IGNCR},     {"icrnl", &termios::c_iflag, ICRNL},
    {"iuclc", &termios::c_iflag, IUCLC},     {"ixon", &termios::c_iflag, IXON},
    {"ixany", &termios::c_iflag, IXANY},     {"ixoff", &termios::c_iflag, IXOFF},
    {"opost", &termios::c_oflag, OPOST},     {"olcuc", &termios::c_oflag, OLCUC},
    {"onlcr", &termios::c_oflag, ONLCR},     {"ocrnl", &termios::c_oflag, OCRNL},
    {"onocr", &termios::c_oflag, ONOCR},     {"onlret", &termios::c_oflag, ONLRET},
    {"isig", &termios::c_lflag, ISIG},       {"icanon", &termios::c_lflag, ICANON},
    {"iexten", &termios::c_lflag, IEXTEN},   {"echo", &termios::c_lflag, ECHO},
    {"echoe", &termios::c_lflag, ECHOE},     {"echok", &termios::c_lflag, ECHOK},
    {"echonl", &termios::c_lflag, ECHONL},   {"echoctl", &termios::c_lflag, ECHOCTL},
    {"echoprt", &termios::c_lflag, ECHOPRT}, {"echoke", &termios::c_lflag, ECHOKE},
    {"noflsh", &termios::c_lflag, NOFLSH},   {"tostop", &termios::c_lflag, TOSTOP},
};

// The index is the place in c_cc. VMIN and VTIME are absent because they hold numbers, which show
// and set_value treat apart.
constexpr struct {
    std::string_view name;
    unsigned index;
} characters[] = {
    {"intr", VINTR}, {"quit", VQUIT},     {"erase", VERASE},   {"kill", VKILL},
    {"eof", VEOF},   {"eol", VEOL},       {"start", VSTART},   {"stop", VSTOP},
    {"susp", VSUSP}, {"rprnt", VREPRINT}, {"werase", VWERASE}, {"lnext", VLNEXT},
};

// Words that stand for several.
constexpr struct {
    std::string_view name;
    // apply_words reads these like typed words, so an entry may name another, as sane does with
    // -raw, but must not lead back to itself, or the recursion would not end. Note that -raw turns
    // on six modes and leaves min and time as raw set them.
    std::string_view words;
} combinations[] = {
    {"raw", "-brkint -istrip -inlcr -igncr -icrnl -ixon -opost -isig -icanon -iexten min 1 time 0"},
    {"-raw", "icrnl ixon opost isig icanon iexten"},
    {"sane", "-raw -inlcr -igncr -iuclc -olcuc onlcr -ocrnl echo echoe echok echoctl echoke "
             "-echoprt -noflsh -tostop cread"},
};

struct terminal_state {
    termios settings;
    tty_winsize size;
};

// Control characters and delete get the caret form, so 3 becomes "^C". character_operand uses the
// same control_key the other way, and "^C" typed there gives 3 again.
std::string character_text(u8 character)
{
    if (character == DISABLED_CHARACTER)
        return "undef";
    if (character < ' ' || character == control_key('?'))
        return {'^', char(control_key(character))};
    return {char(character)};
}

// Accepts "undef", a caret with one character in either case, or one plain character; a lone "^"
// is the caret itself. Any other length, including the empty text left when no word follows, exits
// with the usage.
u8 character_operand(std::string_view text)
{
    if (text == "undef")
        return DISABLED_CHARACTER;
    if (text.size() == 2 && text[0] == '^')
        return control_key(to_upper(text[1]));
    if (text.size() != 1)
        exit_with_usage();
    return text[0];
}

void show(const terminal_state& state)
{
    const termios& settings = state.settings;
    std::string text =
        formatted("speed %d rows %u cols %u min %u time %u\n", speed_of_code(settings.c_cflag),
                  state.size.rows, state.size.columns, settings.c_cc[VMIN], settings.c_cc[VTIME])
            .c_str();
    for (auto [name, index] : characters)
        text.append(name).append(" " + character_text(settings.c_cc[index]) + " ");

    u32 termios::* previous = nullptr;
    for (auto [name, flags, value, mask] : modes) {
        // Each item ends in a space, so overwriting the last one breaks the line and leaves no
        // trailing blank. The first pass does it too, as `previous` starts null, and so closes the
        // line of characters.
        if (flags != previous)
            text.back() = '\n';
        previous = flags;
        bool on = (settings.*flags & mask) == value;
        // Of the four character sizes only the current one is printed; a plain flag that is off
        // appears with a minus.
        if (on || mask != CSIZE)
            text.append(on ? "" : "-").append(name).append(" ");
    }
    text.back() = '\n';
    put(text);
}

bool set_mode(termios& settings, std::string_view word)
{
    bool off = word.starts_with('-');
    for (auto [name, flags, value, mask] : modes) {
        if (name == word.substr(off)) {
            settings.*flags = (settings.*flags & ~mask) | (off ? 0 : value);
            return true;
        }
    }
    return false;
}

bool set_speed(termios& settings, std::string_view word)
{
    long speed = parse_number(word).value_or(-1);
    // A speed is taken only if it survives conversion to a code and back, which turns away numbers
    // that have no exact code.
    if (speed_of_code(code_of_speed(speed)) != speed)
        return false;
    settings.c_cflag = (settings.c_cflag & ~CBAUD) | code_of_speed(speed);
    return true;
}

// For the words that take the next one as their value.
bool set_value(terminal_state& state, std::string_view word, std::string_view value)
{
    for (auto [name, index] : characters) {
        if (name == word) {
            state.settings.c_cc[index] = character_operand(value);
            return true;
        }
    }
    if (word == "min" || word == "time")
        state.settings.c_cc[word == "min" ? VMIN : VTIME] = number_operand(value);
    else if (word == "rows" || word == "cols")
        (word == "rows" ? state.size.rows : state.size.columns) = number_operand(value);
    else
        return false;
    return true;
}

// Tells whether all the words were understood.
bool apply_words(terminal_state& state, std::string_view words)
{
    for (std::string_view word = take_word(words); !word.empty(); word = take_word(words)) {
        bool combined = false;
        for (const auto& combination : combinations)
            combined |= combination.name == word && apply_words(state, combination.words);
        // The order matters: the next word is taken only when the earlier tries have failed, so
        // "echo 9600" is read as two settings and "min 1" as one.
        if (!combined && !set_mode(state.settings, word) && !set_speed(state.settings, word) &&
            !set_value(state, word, take_word(words))) {
            complain(word, "Unknown setting");
            return false;
        }
    }
    return true;
}

} // namespace

void command_stty(const invocation& call)
{
    // Zeroed, so that rows and columns start at 0 if the unchecked request for the window size
    // fails.
    terminal_state state{};
    if (!check(terminal_name,
               sys::ioctl(standard_input, tty_request::get_settings, &state.settings)))
        return;
    sys::ioctl(standard_input, tty_request::get_window_size, &state.size);

    std::string words;
    for (const char* word : call.operands)
        words.append(word).append(" ");
    if (words.empty() || words == "-a ")
        return show(state);
    // The words change only this copy, so an unknown one leaves the terminal as it was, even if
    // those before it were good.
    if (!apply_words(state, words))
        return;
    check(terminal_name,
          sys::ioctl(standard_input, tty_request::drain_and_set_settings, &state.settings));
    check(terminal_name, sys::ioctl(standard_input, tty_request::set_window_size, &state.size));
}
