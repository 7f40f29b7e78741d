// Running what the parser made.
#pragma once

#include "sh/syntax.h"

// Leaves the exit status in `parameters.last_status`.
void run(const chain& commands);
