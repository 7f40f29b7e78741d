// Taking pages away from processes.
#pragma once

// Unmaps pages of the largest spaces until the write of one is started, and tells whether one was.
// Pages that need no write are left in their caches, for the page clock to free.
bool swap_out_largest(int priority, unsigned mask);
