// Linked into the kernel around the loading of the carried image, to count what that takes.

#include "lib/types.h"
#include "support/cost.h"

void real_load_initrd_image() asm("__real__Z17load_initrd_imagev");
void measured_load_initrd_image() asm("__wrap__Z17load_initrd_imagev");

void measured_load_initrd_image()
{
    constexpr unsigned long root_bytes = 4 * MB;
    report_cost("unpacking the root, a byte", measure(1, real_load_initrd_image), root_bytes, 14);
}
