/*
 * Merges key bindings, the gamepad block and mouse buttons into the first pad of the guest's input
 * state, and tracks that pad's orientation from its motion sensors. The gamepad side stores a
 * PadBlock under a mutex; each poll copies it, evaluates the bindings at the same clock reading,
 * merges the sticks and advances the orientation by the time since the previous poll. Mouse
 * movement takes a separate path: it is summed in a global accumulator until a caller takes the
 * total.
 */
#include "play/play_source.h"

#include "core/metrics.h"

#include <cmath>

namespace zelk::play {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct Mat3 {
    double m[9];
};

// Rodrigues' formula, row by row. The axis must have unit length and the angle is in radians.
Mat3 axis_angle(const double axis[3], double angle) {
    double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    double x = axis[0], y = axis[1], z = axis[2];
    return {{t * x * x + c, t * x * y - s * z, t * x * z + s * y, t * x * y + s * z, t * y * y + c,
             t * y * z - s * x, t * x * z - s * y, t * y * z + s * x, t * z * z + c}};
}

Mat3 multiply(const Mat3& a, const Mat3& b) {
    // Zeroed because the loop adds into it.
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r.m[i * 3 + j] += a.m[i * 3 + k] * b.m[k * 3 + j];
    return r;
}

// Rotation by the length of v about its direction; identity below 1e-12.
Mat3 rotation_of(const double v[3]) {
    double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Returning the identity here also avoids a division by zero for a sensor at rest.
    if (len < 1e-12) return {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    double axis[3] = {v[0] / len, v[1] / len, v[2] / len};
    return axis_angle(axis, len);
}

// A vector too short to have a direction is left unchanged and reported as false.
bool normalize(double* v) {
    double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len <= 1e-12) return false;
    for (int i = 0; i < 3; ++i)
        v[i] /= len;
    return true;
}

// Halves go away from zero, so both stick directions behave alike: 2.5 gives 3 and -2.5 gives -3.
int32_t round_away(double v) {
    return static_cast<int32_t>(std::round(v));
}

std::mutex g_aim_mutex;
MouseAim g_aim;

uint64_t default_clock() {
    return now_ns();
}

} // namespace

void integrate_orientation(Orientation& o, const float rate[3], const float accel[3], double dt,
                           double weight) {
    // Skips the first poll, whose dt is 0, and gaps above half a second, over which one rate says
    // little. Written as a negation so that NaN is rejected too.
    if (!(dt > 0 && dt <= 0.5)) return;
    double theta[3];
    // Rates are in turns per second: 0.25 over 0.1 s adds 0.025 to the angle and turns the matrix
    // by about 0.157 radians. The angle is not wrapped and keeps counting past a full turn.
    for (int i = 0; i < 3; ++i)
        theta[i] = 2 * kPi * rate[i] * dt;
    Mat3 step = rotation_of(theta);
    for (int i = 0; i < 3; ++i)
        o.angle[i] += static_cast<float>(rate[i] * dt);
    Mat3 d;
    for (int i = 0; i < 9; ++i)
        d.m[i] = o.direction[i];
    d = multiply(d, step);
    double a[3] = {accel[0], accel[1], accel[2]};
    double alen = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    // The accelerometer shows gravity only while the pad is hardly accelerated, so readings
    // outside 0.85 to 1.15 g are ignored.
    if (weight > 0 && alen > 0.85 && alen < 1.15) {
        // Gravity as the matrix predicts it (its third column, pointing down) against the
        // measured one; rotate towards the measurement by a part of the error.
        double predicted[3] = {-d.m[2], -d.m[5], -d.m[8]};
        double measured[3] = {a[0] / alen, a[1] / alen, a[2] / alen};
        double err[3] = {predicted[1] * measured[2] - predicted[2] * measured[1],
                         predicted[2] * measured[0] - predicted[0] * measured[2],
                         predicted[0] * measured[1] - predicted[1] * measured[0]};
        // Only a small share is corrected per step: weight 0.5 and dt 0.016 leave 0.008 of the
        // error, which keeps sensor noise from shaking the result.
        for (double& e : err)
            e *= weight * dt;
        d = multiply(rotation_of(err), d);
    }
    // Repeated float products drift away from a pure rotation. The first row keeps its direction,
    // the second is made perpendicular to it, and the third is rebuilt as their cross product.
    double* r0 = d.m;
    double* r1 = d.m + 3;
    double* r2 = d.m + 6;
    normalize(r0);
    double dot = r0[0] * r1[0] + r0[1] * r1[1] + r0[2] * r1[2];
    for (int i = 0; i < 3; ++i)
        r1[i] -= dot * r0[i];
    normalize(r1);
    r2[0] = r0[1] * r1[2] - r0[2] * r1[1];
    r2[1] = r0[2] * r1[0] - r0[0] * r1[2];
    r2[2] = r0[0] * r1[1] - r0[1] * r1[0];
    for (int i = 0; i < 9; ++i)
        o.direction[i] = static_cast<float>(d.m[i]);
}

void merge_stick(float binding_x, float binding_y, int32_t pad_x, int32_t pad_y, int32_t& out_x,
                 int32_t& out_y) {
    double x = double(binding_x) * 32767.0 + pad_x, y = double(binding_y) * 32767.0 + pad_y;
    double len = std::sqrt(x * x + y * y);
    // Scales both axes together so the direction survives: full right from a binding plus full up
    // from the pad has length 46340 and becomes 23170 on each axis.
    if (len > 32767.0) {
        x *= 32767.0 / len;
        y *= 32767.0 / len;
    }
    out_x = round_away(x);
    out_y = round_away(y);
}

PlaySource::PlaySource(hid::InputMapper* mapper, uint64_t (*clock)())
    : mapper_(mapper), clock_(clock ? clock : default_clock) {}

void PlaySource::set_pad_block(const PadBlock& block) {
    std::lock_guard<std::mutex> lock(mutex_);
    pad_ = block;
}

PadBlock PlaySource::pad_block() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pad_;
}

// Takes one clock reading and one copy of the pad block, so all values of a poll belong together.
// Without a mapper the bindings add nothing.
void PlaySource::poll(hid::InputState& out) {
    uint64_t now = clock_();
    hid::InputMapper::Output bind;
    if (mapper_) bind = mapper_->evaluate_bindings(now);
    PadBlock pad = pad_block();
    hid::PadInput& p = out.pads[0];
    p.connected = 1;
    p.buttons = bind.buttons | pad.buttons | mouse_buttons.load();
    merge_stick(bind.ls_x, bind.ls_y, pad.left[0], pad.left[1], p.left_x, p.left_y);
    merge_stick(bind.rs_x, bind.rs_y, pad.right[0], pad.right[1], p.right_x, p.right_y);
    for (int i = 0; i < 3; ++i) {
        p.acceleration[i] = pad.motion.acceleration[i];
        p.angular_velocity[i] = pad.motion.angular_velocity[i];
    }
    p.at_rest = pad.motion.at_rest;
    // A last_poll_ of zero means no earlier poll, and the resulting dt of 0 leaves the orientation
    // untouched.
    double dt = last_poll_ ? double(now - last_poll_) / 1e9 : 0.0;
    last_poll_ = now;
    integrate_orientation(orientation_, pad.motion.angular_velocity, pad.motion.acceleration, dt, 0.5);
    for (int i = 0; i < 3; ++i)
        p.angle[i] = orientation_.angle[i];
    for (int i = 0; i < 9; ++i)
        p.direction[i] = orientation_.direction[i];
    right_y.store(p.right_y);
    right_x_unit.store(float(p.right_x) / 32767.0f);
    right_y_unit.store(float(p.right_y) / 32767.0f);
    gyro_x_abs.store(std::fabs(pad.motion.angular_velocity[0]));
    // Scaled last, so the orientation and gyro_x_abs above are based on the unscaled rate and only
    // the rate reported to the game changes.
    p.angular_velocity[0] *= aim_scale.load();
    out.mouse.connected = 0; // the mouse entry is absent: the mouse reaches the game as aim
}

void add_mouse_aim(double dx, double dy) {
    std::lock_guard<std::mutex> lock(g_aim_mutex);
    g_aim.dx += dx;
    g_aim.dy += dy;
    ++g_aim.count;
}

// Reads and clears under one lock, so a movement added at the same time lands either in this total
// or in the next, never in both or neither.
MouseAim take_mouse_aim() {
    std::lock_guard<std::mutex> lock(g_aim_mutex);
    MouseAim r = g_aim;
    g_aim = {};
    return r;
}

} // namespace zelk::play
