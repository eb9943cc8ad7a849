/*
 * Writes 16-bit WAV files piece by piece. open puts down a header whose two size fields are zero,
 * append adds samples behind it, and patch_header fills in the sizes from time to time and at
 * close, so an unfinished file stays readable up to the last patch. A null file_ means closed, and
 * append and close then do nothing. There is no lock here: calls must not overlap.
 */
#include "audio/wav_writer.h"
#include "platform/process.h"

#include <cstring>
#include <filesystem>

namespace zelk::audio {
namespace {

// Keeps the RIFF size within 32 bits even with the 68-byte header: 0xFFFFFFBF + 68 - 8 =
// 0xFFFFFFFB.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFBFull;
constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Fills a header of up to 68 bytes front to back.
struct HeaderBytes {
    uint8_t bytes[68] = {};
    size_t size = 0;
    // Low byte first, as WAV requires, whatever the host's byte order.
    void u16(uint16_t v) {
        bytes[size++] = uint8_t(v);
        bytes[size++] = uint8_t(v >> 8);
    }
    void u32(uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void raw(const void* p, size_t n) {
        std::memcpy(bytes + size, p, n);
        size += n;
    }
};

HeaderBytes wav_header(uint32_t rate, uint32_t channels) {
    const bool extensible = channels == 6;
    HeaderBytes h;
    h.raw("RIFF", 4);
    h.u32(0);
    h.raw("WAVEfmt ", 8);
    h.u32(extensible ? 40 : 16);
    h.u16(extensible ? 0xFFFE : 1);
    h.u16(uint16_t(channels));
    h.u32(rate);
    h.u32(rate * channels * 2);
    h.u16(uint16_t(channels * 2));
    h.u16(16);
    if (extensible) {
        h.u16(22);
        h.u16(16);
        h.u32(63);
        h.raw(kPcmSubFormat, sizeof kPcmSubFormat);
    }
    h.raw("data", 4);
    // The data size must stay the header's last field: patch_header finds it 4 bytes before the
    // header's end.
    h.u32(0);
    return h;
}

// Moves the file position; the caller must seek back before appending.
void write32_at(std::FILE* f, long at, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fseek(f, at, SEEK_SET);
    std::fwrite(b, 1, 4, f);
}

} // namespace

bool WavWriter::open(const std::string& path, uint32_t rate, uint32_t channels) {
    close();
    if (rate == 0 || channels == 0) return false;
    file_ = platform::open_file(std::filesystem::path(path), "wb+");
    if (!file_) return false;
    rate_ = rate;
    channels_ = channels;
    frames_ = data_bytes_ = updated_bytes_ = 0;
    // One second of sound between header updates: 48000 Hz x 2 channels x 2 bytes = 192000 bytes.
    update_step_ = uint64_t(rate) * channels * 2;
    const HeaderBytes header = wav_header(rate, channels);
    header_bytes_ = header.size;
    if (std::fwrite(header.bytes, 1, header.size, file_) != header.size) {
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

void WavWriter::append(const int16_t* samples, uint64_t frames) {
    if (!samples || !frames || !file_) return;
    const uint64_t frame_bytes = uint64_t(channels_) * 2;
    const uint64_t room = kMaxDataBytes - data_bytes_;
    if (room < frame_bytes) return;
    // Cut to whole frames, so a full file never ends inside one.
    const uint64_t n = std::min(room / frame_bytes, frames);
    const size_t count = size_t(n * channels_);
    if (std::fwrite(samples, 2, count, file_) != count) return;
    data_bytes_ += n * frame_bytes;
    frames_ += n;
    if (data_bytes_ - updated_bytes_ >= update_step_) patch_header();
}

void WavWriter::patch_header() {
    // The RIFF size leaves out its first 8 bytes: 192000 data bytes behind a 44-byte header give
    // 192036.
    write32_at(file_, 4, uint32_t(data_bytes_ + header_bytes_ - 8));
    write32_at(file_, long(header_bytes_ - 4), uint32_t(data_bytes_));
    std::fflush(file_);
    // Back to the end, or the next append would overwrite the samples after the header.
    std::fseek(file_, 0, SEEK_END);
    updated_bytes_ = data_bytes_;
}

void WavWriter::close() {
    if (!file_) return;
    patch_header();
    std::fclose(file_);
    file_ = nullptr;
}

} // namespace zelk::audio
