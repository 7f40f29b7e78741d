// Figures from the network's reports: a counter of /proc/net/snmp by its group and name, and a
// device's column of /proc/net/dev.
#pragma once

#include "runtime/text.h"
#include "support/harness.h"

#include <string>
#include <string_view>

// The counter `name` of a group such as "Ip" or "Udp", or -1: its line of names comes first, then
// its line of figures.
inline long snmp_figure(std::string_view group, std::string_view name)
{
    std::string text{file_text("/proc/net/snmp")};
    std::string label = std::string{group} + ":";
    size_t names = text.find(label);
    if (names == std::string::npos)
        return -1;
    size_t figures = text.find(label, names + 1);
    if (figures == std::string::npos)
        return -1;
    std::string_view names_line{text.data() + names, text.find('\n', names) - names};
    std::string_view figures_line{text.data() + figures, text.find('\n', figures) - figures};
    for (int column = 1;; ++column) {
        std::string_view word = word_at(names_line, column);
        if (word.empty())
            return -1;
        if (word == name)
            return parse_number(word_at(figures_line, column)).value_or(-1);
    }
}

// Columns of a device's line in /proc/net/dev.
namespace device_column {
constexpr int received_bytes = 0, received_packets = 1, sent_bytes = 8, sent_packets = 9;
}

inline long device_figure(std::string_view device, int column)
{
    std::string text{file_text("/proc/net/dev")};
    size_t at = text.find(std::string{device} + ":");
    if (at == std::string::npos)
        return -1;
    at += device.size() + 1;
    std::string_view line{text.data() + at, text.find('\n', at) - at};
    return parse_number(word_at(line, column)).value_or(-1);
}
