// The first page of a swap area.
#pragma once

#include "lib/types.h"

constexpr size_t SWAP_SIGNATURE_OFFSET = 4086;
constexpr size_t SWAP_SIGNATURE_LENGTH = 10;

// After the old signature, the bytes before it are a bitmap of the usable slots.
constexpr char OLD_SWAP_SIGNATURE[] = "SWAP-SPACE";
constexpr char NEW_SWAP_SIGNATURE[] = "SWAPSPACE2";

constexpr u32 SWAP_HEADER_VERSION = 1;
constexpr u32 MAX_BAD_SWAP_SLOTS = 637;

struct swap_header {
    u8 boot_block[1024];
    u32 version;
    u32 last_page; // the number of slots, this page included
    u32 bad_slot_count;
    u8 unused[500];
    u32 bad_slots[MAX_BAD_SWAP_SLOTS];
    u8 padding[2];
    char signature[SWAP_SIGNATURE_LENGTH];
};
static_assert(sizeof(swap_header) == 4096);
static_assert(offsetof(swap_header, bad_slots) == 1536);
static_assert(offsetof(swap_header, signature) == SWAP_SIGNATURE_OFFSET);
