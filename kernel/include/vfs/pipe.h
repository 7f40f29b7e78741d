// Pipes, and the FIFOs that give one a name.
#pragma once

#include "vfs/forward.h"

// Makes a pipe and stores its two descriptors, the read end first.
int create_pipe_files(int (&descriptors)[2]);

void init_fifo(inode& node);
