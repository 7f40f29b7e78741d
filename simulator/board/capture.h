// The capture file: frames as a pcap file of Ethernet link type, each stamped with the simulated
// time since reset. The cards record what crosses their cables; the capture port lets the guest add
// frames of its own, such as those of its loopback device.
#pragma once

#include "support/clock.h"
#include "support/descriptor.h"

#include "cpu/bus.h"

#include <span>
#include <string>

namespace sim {

class Capture {
public:
    static constexpr u32 magic = 0xa1b2c3d4; // microsecond stamps, in the writer's byte order
    static constexpr u16 major_version = 2;
    static constexpr u16 minor_version = 4;
    static constexpr u32 snapshot_length = 65535;
    static constexpr u32 ethernet = 1;

    struct FileHeader {
        u32 magic;
        u16 major_version;
        u16 minor_version;
        s32 zone;
        u32 accuracy;
        u32 snapshot_length;
        u32 link_type;
    };
    static_assert(sizeof(FileHeader) == 24);

    struct RecordHeader {
        u32 seconds;
        u32 microseconds;
        u32 stored_length;
        u32 original_length;
    };
    static_assert(sizeof(RecordHeader) == 16);

    // Starts a new file. Throws a UsageError.
    void open(const std::string& path);
    bool is_open() const { return file_.is_open(); }

    // Keeps at most `snapshot_length` bytes of a frame. Throws a UsageError if the file fails.
    void record(Time when, std::span<const u8> frame, u32 original_length);
    void record(Time when, std::span<const u8> frame) { record(when, frame, u32(frame.size())); }

    u64 frames() const { return frames_; }

private:
    void put(const void* bytes, std::size_t size);

    Descriptor file_;
    std::string path_;
    u64 frames_ = 0;
};

// The guest's way into the capture file: it writes a frame into the window, and then its length.
class CapturePort final : Device {
public:
    static constexpr u32 base = 0x0d300000;
    static constexpr u32 window = 0x0d310000;
    static constexpr u32 window_size = 64 * kilobyte;

    enum Register : u32 {
        present = base,             // 1 while a capture file is being written
        frame_length = base + 0x04, // writing N records the window's first N bytes
    };

    CapturePort(Bus& bus, Clock& clock, Capture& capture);

private:
    u32 read(u32 address, unsigned size) override;
    void write(u32 address, unsigned size, u32 value) override;

    Clock& clock_;
    Capture& capture_;
    std::vector<u8> window_;
};

} // namespace sim
