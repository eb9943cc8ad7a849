/*
 * Takes the game's sink records and keeps the state of the device and circular-buffer sinks.
 * make_sink creates the object, update compares the record's in-use flag with the stored one and
 * reads the full setup only when it must, and clean_up returns a sink to its unused state. For the
 * circular buffer, frame_update moves the write offsets on, and update reports the delayed one
 * back to the game.
 */
#include "services/audren/Server/Sink/sinks.h"

#include "core/log.h"
#include "services/audren/Server/Upsampler/upsampler_manager.h"
#include "services/audren/Utils/span_io.h"

#include <cstring>

namespace zelk::audren {

void BaseSink::clean_up() {
    // sink_type is virtual, so a derived sink that calls this gets its own type back.
    type = static_cast<uint8_t>(sink_type());
    in_use = 0;
    buffer_unmapped = 0;
}

void BaseSink::update(ErrorInfo& error, const uint8_t*, uint8_t*, const PoolMapper&) {
    error = {};
}

DeviceSink::DeviceSink(UpsamplerManager* upsamplers) : upsamplers_(upsamplers) {
    DeviceSink::clean_up();
}

void DeviceSink::clean_up() {
    // The upsampler goes back to its manager here; the -1 that follows keeps a second call from
    // freeing it twice.
    if (upsampler >= 0 && upsamplers_) upsamplers_->free(upsampler);
    upsampler = -1;
    BaseSink::clean_up();
}

uint32_t DeviceSink::input_count() const {
    return load<uint32_t>(parameter + 256);
}

void DeviceSink::update(ErrorInfo& error, const uint8_t* r, uint8_t* output, const PoolMapper&) {
    error = {};
    std::memset(output, 0, kSinkOutputSize);
    // The inputs and other parameters are taken only when the sink turns on or off. The downmix
    // settings below are taken on each update.
    if (r[1] != in_use) {
        in_use = r[1];
        node_id = load<uint32_t>(r + 4);
        std::memcpy(parameter, r + 32, sizeof parameter);
        if (in_use)
            log_message(LOG_INFO, "AudioRenderer", "device sink: %u inputs, downmix parameter %s",
                        input_count(), (r[299] & 1) ? "on" : "off");
    }
    downmix_enabled = r[299];
    std::memcpy(downmix, r + 300, sizeof downmix);
    std::memcpy(shared_coefficients, downmix, sizeof downmix);
}

void CircularBufferSink::clean_up() {
    current_offset = last_written = previous_offset = 0;
    buffer.clear();
    BaseSink::clean_up();
}

void CircularBufferSink::frame_update() {
    if (!in_use) return;
    // The three offsets shift by one step, so last_written trails current_offset by two frames.
    // With 960 bytes a frame and a size of 2000, current_offset runs 960, 1920, 880, and
    // last_written is 960 after the third frame.
    last_written = previous_offset;
    previous_offset = current_offset;
    const uint64_t next = uint64_t(current_offset) + uint64_t(sample_count) * input_count * 2;
    // A size of 0 would divide by zero, so the offset then advances without wrapping.
    current_offset = static_cast<uint32_t>(size ? next % size : next);
}

void CircularBufferSink::update(ErrorInfo& error, const uint8_t* r, uint8_t* output,
                                const PoolMapper& mapper) {
    error = {};
    std::memset(output, 0, kSinkOutputSize);
    // A failed mapping brings the setup back here on the next update, although the in-use flag has
    // not changed.
    if (r[1] != in_use || buffer_unmapped) {
        if (r[1] != in_use) {
            in_use = r[1];
            node_id = load<uint32_t>(r + 4);
        }
        if (in_use) {
            address = load<uint64_t>(r + 32);
            size = load<uint32_t>(r + 40);
            buffer_unmapped = mapper.map(buffer, address, size, error) ? 0 : 1;
            input_count = load<uint32_t>(r + 44);
            sample_count = load<uint32_t>(r + 48);
            words[0] = load<uint32_t>(r + 52);
            words[1] = load<uint32_t>(r + 56);
            std::memcpy(inputs, r + 60, sizeof inputs);
        }
    }
    store<uint32_t>(output, last_written);
}

std::unique_ptr<BaseSink> make_sink(uint8_t type, UpsamplerManager* upsamplers) {
    switch (type) {
    case kSinkNone:
        return std::make_unique<BaseSink>();
    case kSinkDevice:
        return std::make_unique<DeviceSink>(upsamplers);
    case kSinkCircularBuffer:
        return std::make_unique<CircularBufferSink>();
    default:
        return nullptr;
    }
}

} // namespace zelk::audren
