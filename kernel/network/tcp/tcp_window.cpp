// The receive window offered to the peer: what the free receive space allows, kept steady while it
// stays within a segment of the space, and the first window of a connection with its scale.
//
// Pure arithmetic on the control block, wherever a segment is built.

#include "core/printk.h"
#include "tcp_private.h"

u32 tcp_select_window(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    s32 mss = tp.mss;
    s32 free = (sk.rcv_buf - sk.rcv_charged) / 2;
    if (tp.window_clamp) {
        mss = std::min<s32>(mss, static_cast<s32>(std::min<u32>(tp.window_clamp, INT32_MAX)));
        free = std::min<s32>(free, static_cast<s32>(std::min<u32>(tp.window_clamp, INT32_MAX)));
    } else {
        printk("tcp_select_window: tp->window_clamp == 0.\n");
    }
    if (mss == 0) {
        printk("tcp_select_window: sk->mss fell to 0.\n");
        mss = 1;
    }
    // A receive buffer smaller than two segments must still offer whole parts of itself, or a
    // window once closed would never open again.
    if (sk.rcv_buf > 1 && mss > sk.rcv_buf / 2)
        mss = sk.rcv_buf / 2;
    if (free < sk.rcv_buf / 4 && free < mss / 2) {
        tp.predict_flags = be32{};
        return 0;
    }
    if (static_cast<s32>(tp.rcv_window) <= free - mss || static_cast<s32>(tp.rcv_window) > free)
        return static_cast<u32>((free / mss) * mss);
    return tp.rcv_window;
}

void tcp_initial_window(s32 space, u32 mss, u32& window, u8& shift, u32& clamp, bool scaling)
{
    if (clamp == 0)
        clamp = TCP_MAX_SCALED_WINDOW;
    u32 room = std::min<u32>(space > 0 ? static_cast<u32>(space) : 0, clamp);
    if (mss && mss < room)
        room = (room / mss) * mss;
    window = std::min<u32>(room, 32767);
    shift = 0;
    if (scaling) {
        while (room > TCP_MAX_WINDOW && shift < TCP_MAX_SHIFT) {
            room >>= 1;
            ++shift;
        }
    }
    clamp = std::min<u32>(clamp, TCP_MAX_WINDOW << shift);
}
