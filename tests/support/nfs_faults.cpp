/*
 * Parses lines of a fault script into rules, then folds the rules that match a call into one set
 * of effects. add() stores a rule only once its whole line has parsed, and take() walks the rules
 * in the order they were added, spends their counts and drops those used up. Both tables of names
 * are tied by position to enums in the header, so table and enum must change together.
 */
#include "support/nfs_faults.h"

#include "runtime/text.h"

#include <algorithm>
#include <string_view>

namespace nfs_faults {

namespace {

// Indexed by procedure number, in the order of the procedure enum: entry 4 is "lookup", and
// procedure::lookup is 4.
constexpr const char* PROCEDURE_NAMES[PROCEDURE_COUNT] = {
    "null",   "getattr", "setattr", "root", "lookup",  "readlink", "read",  "writecache", "write",
    "create", "remove",  "rename",  "link", "symlink", "mkdir",    "rmdir", "readdir",    "statfs",
};

struct action_name {
    std::string_view name;
    bool takes_number;
};

// add() casts an index into this table to script::action, so the order must be that enum's: "cut"
// is entry 3, which gives action::cut.
constexpr action_name ACTIONS[] = {
    {"drop", false}, {"delay", true},    {"status", true},   {"cut", true},
    {"split", true}, {"close", true},    {"garbage", false}, {"auth", true},
    {"links", true}, {"unended", false}, {"mode", true},     {"stall", false},
};

// Refuses an empty word, so a number left off the end of a line spoils the rule, and a negative
// one, which the cast would make huge.
std::optional<u32> number_word(std::string_view word)
{
    std::optional<long> value = parse_number(word);
    if (word.empty() || !value || *value < 0)
        return std::nullopt;
    return u32(*value);
}

} // namespace

script::script() : names_(PROCEDURE_NAMES) {}

const char* procedure_name(u32 number)
{
    return number < PROCEDURE_COUNT ? PROCEDURE_NAMES[number] : "unknown";
}

bool has_status(u32 number)
{
    const auto which = procedure(number);
    return number < PROCEDURE_COUNT && which != procedure::null && which != procedure::root &&
           which != procedure::writecache;
}

bool script::add(std::string_view line)
{
    std::string_view first = take_word(line);
    // With a further word after it, "clear" is looked up as a procedure's name instead.
    if (first == "clear" && take_word(line).empty()) {
        rules_.clear();
        return true;
    }
    rule made{.procedure = ANY, .what = action::drop, .number = 0, .remaining = 1, .skipped = 0};
    if (first != "any") {
        const auto found = std::ranges::find(names_, first);
        if (found == names_.end())
            return false;
        made.procedure = u32(found - names_.begin());
    }
    const auto* what = std::ranges::find(ACTIONS, take_word(line), &action_name::name);
    if (what == std::end(ACTIONS))
        return false;
    made.what = action(what - std::begin(ACTIONS));
    if (what->takes_number) {
        std::optional<u32> number = number_word(take_word(line));
        if (!number)
            return false;
        made.number = *number;
    }
    for (std::string_view word = take_word(line); !word.empty(); word = take_word(line)) {
        if (word == "always") {
            made.remaining = ALWAYS;
        } else if (word.starts_with('x')) {
            // x0 is refused because a rule with none remaining that met a call would count down to
            // -1, which is ALWAYS.
            std::optional<u32> count = number_word(word.substr(1));
            if (!count || *count == 0)
                return false;
            made.remaining = int(*count);
        } else if (word == "after") {
            std::optional<u32> skipped = number_word(take_word(line));
            if (!skipped)
                return false;
            made.skipped = *skipped;
        } else {
            return false;
        }
    }
    rules_.push_back(made);
    return true;
}

effects script::take(u32 number)
{
    effects found;
    for (rule& each : rules_) {
        if (each.procedure != ANY && each.procedure != number)
            continue;
        // A skipped call spends none of the remaining count. With "read drop x2 after 1" the first
        // read passes, the second and third are dropped, and the rule is then gone.
        if (each.skipped) {
            --each.skipped;
            continue;
        }
        switch (each.what) {
        case action::drop:
            found.drop = true;
            break;
        case action::delay:
            // Delays add up, so rules of 100 and 50 give 150; for the other numbers the last
            // matching rule wins.
            found.delay += each.number;
            break;
        case action::status:
            found.status_given = true;
            found.status = each.number;
            break;
        case action::cut:
            found.cut_given = true;
            found.cut = each.number;
            break;
        case action::split:
            found.split_given = true;
            found.split = each.number;
            break;
        case action::close:
            found.close_given = true;
            found.close_after = each.number;
            break;
        case action::garbage:
            found.garbage = true;
            break;
        case action::auth:
            found.auth_error = true;
            found.auth_status = each.number;
            break;
        case action::links:
            found.links_given = true;
            found.links = each.number;
            break;
        case action::unended:
            found.unended = true;
            break;
        case action::mode:
            found.mode_given = true;
            found.mode = each.number;
            break;
        case action::stall:
            found.stall = true;
            break;
        }
        if (each.remaining != ALWAYS)
            --each.remaining;
    }
    // Erasing waits until the loop is done with its references into the vector. ALWAYS is -1, so
    // such a rule never matches here.
    std::erase_if(rules_, [](const rule& each) { return each.remaining == 0; });
    return found;
}

void describe(const effects& faults, bounded_writer& line)
{
    if (faults.drop)
        line.append(" [drop]");
    if (faults.delay)
        line.print(" [delay %ld]", faults.delay);
    // The flag, not the number, decides, so a status of 0 is shown too.
    if (faults.status_given)
        line.print(" [status %u]", faults.status);
    if (faults.cut_given)
        line.print(" [cut %u]", faults.cut);
    if (faults.split_given)
        line.print(" [split %u]", faults.split);
    if (faults.close_given)
        line.print(" [close %u]", faults.close_after);
    if (faults.garbage)
        line.append(" [garbage]");
    if (faults.auth_error)
        line.print(" [auth %u]", faults.auth_status);
    if (faults.links_given)
        line.print(" [links %u]", faults.links);
    if (faults.unended)
        line.append(" [unended]");
    // Shown in octal though the rule gives decimal: "mode 420" appears as [mode 644].
    if (faults.mode_given)
        line.print(" [mode %o]", faults.mode);
    if (faults.stall)
        line.append(" [stall]");
}

} // namespace nfs_faults
