// How the request layer treats the devices of each major number.
#pragma once

#include "filesystems/block.h"

// The two families of partitioned disks. An "hd" controller serves one request at a time; an "sd"
// controller takes requests off its queue as soon as it hears of them.
constexpr unsigned HD_MAJORS[] = {3, 22, 33, 34, 56, 57, 88, 89};
constexpr unsigned SD_MAJOR = 8;
constexpr unsigned FIRST_FURTHER_SD_MAJOR = 65;
constexpr unsigned LAST_FURTHER_SD_MAJOR = 71;

constexpr unsigned FLOPPY_MAJOR = 2;

enum class merging : u8 {
    never,
    behind_front, // the driver works on the front request where it lies
    anywhere,
};

struct major_rules {
    merging merges = merging::never;
    bool plugs = true;
    bool half_the_slots = false; // it makes further requests of its own to serve one
    bool hears_every_request = false;
};

constexpr major_rules rules_for(unsigned major)
{
    for (unsigned hd_major : HD_MAJORS) {
        if (major == hd_major)
            return {.merges = merging::behind_front};
    }
    if (major >= FIRST_FURTHER_SD_MAJOR && major <= LAST_FURTHER_SD_MAJOR)
        major = SD_MAJOR;

    switch (major) {
    case FLOPPY_MAJOR:
    case 21:
    case 28:
        return {.merges = merging::behind_front};
    case SD_MAJOR:
    case 11:
        return {.merges = merging::anywhere, .hears_every_request = true};
    case 80:
        return {.merges = merging::anywhere};
    case STACKED_MAJOR:
    case 43:
        return {.plugs = false, .half_the_slots = true};
    case 9:
    case 39:
        return {.plugs = false};
    default:
        return {};
    }
}
