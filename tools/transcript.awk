# Compares a transcript (the first file) with the console's text (the second) from the first prompt
# on. "~ REGEX" stands for one line and "..." for any number of lines.

function fits(wanted, line) {
    if (wanted ~ /^~ /)
        return line ~ "^(" substr(wanted, 3) ")$"
    return wanted == line
}

function trimmed(text) {
    sub(/ +$/, "", text)
    return text
}

FILENAME == ARGV[1] {
    if ($0 !~ /^(#|@|! |$)/) {
        wanted[++wanted_count] = $0 == "(blank)" ? "" : trimmed($0)
        source_line[wanted_count] = FNR
    }
    next
}

{
    at = index($0, prompt)
    if (at > 1 && count)
        console[++count] = trimmed(substr($0, 1, at - 1))
    if (at)
        console[++count] = trimmed("$ " substr($0, at + length(prompt)))
    else if (count)
        console[++count] = trimmed($0)
}

END {
    if (!wanted_count)
        exit 0
    wanted[++wanted_count] = "$ halt"
    source_line[wanted_count] = source_line[wanted_count - 1]
    position = 1
    for (i = 1; i <= wanted_count; i++) {
        if (wanted[i] == "...") {
            while (position <= count && console[position] !~ /^\$/ && !fits(wanted[i + 1], console[position]))
                position++
        } else if (position > count || !fits(wanted[i], console[position++])) {
            printf "%s:%d: expected \"%s\", got \"%s\"\n", ARGV[1], source_line[i], wanted[i], console[position - 1]
            exit 1
        }
    }
}
