// The pool of requests and the queues, as the submitting side sees them.
#pragma once

#include "filesystems/block.h"

constexpr unsigned REQUEST_COUNT = 64;

// Queues the transfer of a locked buffer, in one of the pool's first `slot_limit` requests or as
// part of a waiting one. Fails only when all those are taken and it may not wait.
[[nodiscard]] bool queue_transfer(unsigned major, block_command command, buffer_head& buffer,
                                  unsigned slot_limit, bool may_wait);

void block_layer_setup();
