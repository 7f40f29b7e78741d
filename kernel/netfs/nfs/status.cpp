// The protocol's status codes as error numbers.

#include "abi/errno.h"
#include "core/printk.h"
#include "netfs/nfs/nfs_proc.h"

namespace {

// A linear search turns a reply's status into a positive error number, which the XDR decoders
// negate.
struct status_row {
    int status;
    int error;
};

constexpr int END_OF_TABLE = -1;

// The END_OF_TABLE row must stay last, as nothing else stops the search.
constexpr status_row status_table[] = {
    {0, 0},        {1, EPERM},          {2, ENOENT},        {5, EIO},        {6, ENXIO},
    {11, EAGAIN},  {13, EACCES},        {17, EEXIST},       {18, EXDEV},     {19, ENODEV},
    {20, ENOTDIR}, {21, EISDIR},        {22, EINVAL},       {27, EFBIG},     {28, ENOSPC},
    {30, EROFS},   {45, EOPNOTSUPP},    {63, ENAMETOOLONG}, {66, ENOTEMPTY}, {69, EDQUOT},
    {70, ESTALE},  {END_OF_TABLE, EIO},
};

} // namespace

int nfs_stat_to_errno(int status)
{
    const status_row* row = status_table;
    for (; row->status != END_OF_TABLE; ++row)
        if (row->status == status)
            return row->error;
    printk("nfs_stat_to_errno: bad nfs status return value: %d\n", status);
    // The loop left `row` on the closing row, so an unlisted status such as 4 gives EIO.
    return row->error;
}
