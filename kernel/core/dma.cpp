// Which driver has which DMA channel. Channels may be claimed and freed in any context.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/resources.h"
#include "cpu_board/interrupts.h"
#include "lib/format.h"

#include <utility>

namespace {

constexpr unsigned DMA_CHANNELS = 8;

struct dma_channel {
    bool busy;
    // Kept as a pointer, so the string must last as long as the claim.
    const char* name;
};

// Channel 4 is taken from the start, so a request for it gets -EBUSY.
dma_channel channels[DMA_CHANNELS] = {{}, {}, {}, {}, {.busy = true, .name = "cascade"}};

} // namespace

int request_dma(unsigned channel, const char* name)
{
    if (channel >= DMA_CHANNELS)
        return -EINVAL;

    // The test and the claim must be one step, or an interrupt handler could take the channel
    // between them.
    interrupt_guard masked;
    if (channels[channel].busy)
        return -EBUSY;
    channels[channel] = {.busy = true, .name = name};
    return 0;
}

void free_dma(unsigned channel)
{
    interrupt_guard masked;
    if (channel >= DMA_CHANNELS)
        printk("Trying to free DMA%d\n", channel);
    else if (!std::exchange(channels[channel].busy, false))
        printk("Trying to free free DMA%d\n", channel);
}

void list_dma(bounded_writer& out)
{
    for (unsigned channel = 0; channel < DMA_CHANNELS; ++channel) {
        // A name stays behind after free_dma, so `busy` alone tells whether it still counts.
        if (channels[channel].busy)
            out.print("%2d: %s\n", channel, channels[channel].name);
    }
}
