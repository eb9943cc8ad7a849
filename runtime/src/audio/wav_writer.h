#pragma once
// A RIFF WAVE file of interleaved 16-bit samples: the 44-byte header (68 with the extensible
// format for 6 channels), sizes patched once per second of sound and at close. The data stops
// growing just below 4 GiB so that both size fields stay within 32 bits.
#include <cstdint>
#include <cstdio>
#include <string>

namespace zelk::audio {

class WavWriter {
  public:
    WavWriter() = default;
    ~WavWriter() { close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool open(const std::string& path, uint32_t rate, uint32_t channels);
    void append(const int16_t* samples, uint64_t frames);
    void close();
    bool is_open() const { return file_ != nullptr; }
    uint32_t channels() const { return channels_; }

  private:
    void patch_header();

    std::FILE* file_ = nullptr;
    uint32_t rate_ = 0, channels_ = 0;
    uint64_t frames_ = 0, data_bytes_ = 0, updated_bytes_ = 0, update_step_ = 0, header_bytes_ = 0;
};

} // namespace zelk::audio
