#pragma once
// The input source of play mode: the binding mapper's output merged with the pads the frame
// hook gathered, on the console's stick scale with a circular clamp, plus six-axis motion whose
// orientation it integrates itself. Also the mouse-aim totals the game glue takes per sample.
#include "hid/input_mapper.h"
#include "hid/input_source.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zelk::play {

struct SixAxis {
    float acceleration[3] = {0, 0, -1};
    float angular_velocity[3] = {0, 0, 0}; // rotations per second
    float angle[3] = {0, 0, 0};
    float direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    uint8_t at_rest = 1;
};

struct PadBlock {
    uint64_t buttons = 0;
    int32_t left[2] = {0, 0}, right[2] = {0, 0};
    SixAxis motion;
};

// The integrated orientation: a direction matrix (rows), the angles in rotations and the time
// of the last step.
struct Orientation {
    float direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float angle[3] = {0, 0, 0};
};
// One step: rates in rotations per second, acceleration in g; skipped unless 0 < dt <= 0.5.
void integrate_orientation(Orientation& o, const float rate[3], const float accel[3], double dt,
                           double weight);

// The binding stick (-1..1) plus the pad stick (console units), clamped on the circle.
void merge_stick(float binding_x, float binding_y, int32_t pad_x, int32_t pad_y, int32_t& out_x,
                 int32_t& out_y);

class PlaySource : public hid::InputSource {
  public:
    // clock: the time source of poll (steady ns); tests pass a simulated one.
    explicit PlaySource(hid::InputMapper* mapper, uint64_t (*clock)() = nullptr);
    void poll(hid::InputState& out) override;

    void set_pad_block(const PadBlock& block);
    PadBlock pad_block() const;

    std::atomic<int32_t> right_y{0};
    std::atomic<float> right_x_unit{0}, right_y_unit{0}, gyro_x_abs{0};
    std::atomic<float> aim_scale{1.0f};
    std::atomic<uint64_t> mouse_buttons{0};

  private:
    hid::InputMapper* mapper_;
    uint64_t (*clock_)();
    Orientation orientation_;
    uint64_t last_poll_ = 0;
    mutable std::mutex mutex_;
    PadBlock pad_;
};

struct MouseAim {
    double dx = 0, dy = 0;
    uint64_t count = 0;
};
void add_mouse_aim(double dx, double dy);
MouseAim take_mouse_aim();

} // namespace zelk::play
