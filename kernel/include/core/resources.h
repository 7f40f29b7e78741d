// Who uses which I/O ports, memory ranges and DMA channels. Names stay the caller's.
#pragma once

#include "lib/types.h"

class bounded_writer;

enum class resource_kind : u8 { io_port, memory };

// Ignores a range that overlaps another one. The very same range only gets the new name.
void request_resource(resource_kind kind, address_t start, size_t size, const char* name);

// Forgets the owner and keeps the range, for whoever requests exactly it.
void release_resource(resource_kind kind, address_t start, size_t size);

// 0 if the range can be requested, else -EBUSY.
int check_resource(resource_kind kind, address_t start, size_t size);

// Registers the lowest free range from `base` that ends before `end`. Returns its start, or 0.
address_t occupy_resource(resource_kind kind, address_t base, address_t end, size_t size,
                          size_t alignment, const char* name);
void vacate_resource(resource_kind kind, address_t start, size_t size);

void list_resources(resource_kind kind, bounded_writer& out);

// Returns 0, -EINVAL or -EBUSY.
int request_dma(unsigned channel, const char* name);
void free_dma(unsigned channel);
void list_dma(bounded_writer& out);
