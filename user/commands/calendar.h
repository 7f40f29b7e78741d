#pragma once

#include "runtime/output.h"

// "YYYY-MM-DD hh:mm:ss", in UTC.
formatted calendar_time(s32 seconds_since_1970);
