/*
 * Writes frames to a pcap file and gives the guest a port for adding its own. `open` writes the
 * file header, after which `record` appends a header and the frame's bytes through `put`. While no
 * file is open, records are dropped silently. The port keeps a frame in its window until the
 * length register is written, and that write makes the record.
 */
#include "board/capture.h"

#include "support/log.h"

#include <fcntl.h>

namespace sim {

void Capture::open(const std::string& path)
{
    // Kept for the message if a later write fails.
    path_ = path;
    file_ = Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file_.is_open())
        throw system_failure(path);
    const FileHeader header{
        .magic = magic,
        .major_version = major_version,
        .minor_version = minor_version,
        .zone = 0,
        .accuracy = 0,
        .snapshot_length = snapshot_length,
        .link_type = ethernet,
    };
    put(&header, sizeof header);
}

// One write for each record, so that a reader that follows the file never sees half of one.
void Capture::record(Time when, std::span<const u8> frame, u32 original_length)
{
    if (!is_open())
        return;
    const auto stored = u32(std::min<std::size_t>(frame.size(), snapshot_length));
    // The original length is never below the stored one. If the guest writes 70000 to the length
    // register, the port passes 65536 bytes, of which 65535 are stored with an original length of
    // 70000.
    const RecordHeader header{
        .seconds = u32(when / second),
        .microseconds = u32(when % second / microsecond),
        .stored_length = stored,
        .original_length = std::max(original_length, stored),
    };
    std::vector<u8> bytes(sizeof header + stored);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, frame.data(), stored);
    put(bytes.data(), bytes.size());
    ++frames_;
}

// A pipe may take a record in pieces.
void Capture::put(const void* bytes, std::size_t size)
{
    for (const u8* at = static_cast<const u8*>(bytes); size;) {
        const ssize_t written = ::write(file_.get(), at, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // The failure is built before the file is closed, as closing may change `errno`. With
            // the file closed, later records are skipped instead of following a broken one.
            const UsageError failure = system_failure(path_);
            file_ = Descriptor();
            throw failure;
        }
        at += written;
        size -= std::size_t(written);
    }
}

CapturePort::CapturePort(Bus& bus, Clock& clock, Capture& capture)
    : clock_(clock), capture_(capture), window_(window_size)
{
    bus.attach(base, frame_length + sizeof(u32) - base, *this);
    bus.attach(window, window_size, *this);
}

u32 CapturePort::read(u32 address, unsigned size)
{
    if (address >= window)
        return read_bytes(&window_[address - window], size);
    // The length register is write-only and reads as 0.
    return address == present ? u32(capture_.is_open()) : 0;
}

void CapturePort::write(u32 address, unsigned size, u32 value)
{
    if (address >= window)
        write_bytes(&window_[address - window], size, value);
    else if (address == frame_length)
        capture_.record(clock_.now, std::span(window_).first(std::min(value, window_size)), value);
}

} // namespace sim
