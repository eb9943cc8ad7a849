/*
 * Defines what a frame's command list holds and the interface its commands share. Commands are
 * appended in the order they are to run, and the list owns them from then on. Each command's
 * process is handed the list and takes from it the sample count, rate, buffers, start time and
 * clock it needs. The sample storage is only borrowed, so it must outlive the list.
 */
#pragma once
// One frame's DSP work for one renderer: the commands in execution order over the renderer's
// float mix buffers (mix buffers first, then the six voice channel buffers).
#include "services/audren/Server/performance_manager.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zelk::audren {

class IHardwareDevice;
class CommandList;

enum CommandType : uint8_t {
    kCmdPcmInt16DataSourceV1 = 1,
    kCmdDataSourceV2Pcm16 = 2,
    kCmdPcmFloatDataSourceV1 = 3,
    kCmdDataSourceV2Float = 4,
    kCmdAdpcmDataSourceV1 = 5,
    kCmdDataSourceV2Adpcm = 6,
    kCmdDepopPrepare = 14,
    kCmdDeviceSink = 20,
    kCmdPerformance = 24,
    kCmdClearMixBuffer = 25,
};

inline constexpr int32_t kFixedNodeId = static_cast<int32_t>(0xF0000000u);

class ICommand {
  public:
    // The list destroys its commands through ICommand pointers, so this has to stay virtual.
    virtual ~ICommand() = default;
    virtual int32_t node_id() const { return node; }
    virtual uint8_t type() const = 0;
    virtual int32_t estimated_time() const { return estimate; }
    virtual void process(CommandList& list) = 0;
    virtual int32_t query() const { return 0; }

    uint8_t enabled = 1;
    int32_t node = 0;
    int32_t estimate = 0;
};

class CommandList {
  public:
    CommandList(uint32_t sample_count, uint32_t sample_rate, std::span<float> storage, int32_t buffer_count);
    float* GetBufferPointer(int32_t index);
    void copy_buffer(int32_t destination, int32_t source);
    void append(std::unique_ptr<ICommand> command) { commands.push_back(std::move(command)); }

    // Nanoseconds, on the same clock as `clock` (or now_ns when that is null), since
    // PerformanceCommand subtracts it from the current time.
    int64_t start_time = 0;
    uint32_t sample_count;
    uint32_t sample_rate;
    std::span<float> storage;
    int32_t buffer_count;
    std::vector<std::unique_ptr<ICommand>> commands;
    IHardwareDevice* device = nullptr;
    uint64_t (*clock)() = nullptr; // the steady clock in ns; tests set their own
};

class ClearMixBufferCommand final : public ICommand {
  public:
    ClearMixBufferCommand() { node = kFixedNodeId; }
    uint8_t type() const override { return kCmdClearMixBuffer; }
    void process(CommandList& list) override;
};

class PerformanceCommand final : public ICommand {
  public:
    PerformanceCommand(const PerformanceEntryAddresses& a, uint32_t s, int32_t node_id)
        : addresses(a), state(s) {
        node = node_id;
    }
    uint8_t type() const override { return kCmdPerformance; }
    void process(CommandList& list) override;

    PerformanceEntryAddresses addresses;
    // 1 stores the start time, 2 stores the elapsed time and adds one to the count; other values
    // write nothing.
    uint32_t state;
};

} // namespace zelk::audren
