// Commands of the sysmips call.
#pragma once

constexpr int SYSMIPS_SET_NAME = 1;
constexpr int SYSMIPS_FLUSH_CACHE = 3;
constexpr int SYSMIPS_ADDRESS_ERRORS = 7;
constexpr int SYSMIPS_READ_NVRAM = 10;
constexpr int SYSMIPS_ATOMIC_SET = 2001;

// The argument of SYSMIPS_ADDRESS_ERRORS.
constexpr unsigned UNALIGNED_EMULATE = 1;
constexpr unsigned UNALIGNED_LOG = 2;
