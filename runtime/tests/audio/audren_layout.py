#!/usr/bin/env python3
"""The renderer's guest formats written out by hand from the format tables, for the tests.

  audren_layout.py size REV m s v k e S P D F   work-buffer size (one line per argument set on stdin
                                                when called as "sizes")
  audren_layout.py gen DIR BASE CASE...         DIR/CASE.params and DIR/CASE.input; BASE is a guest
                                                address of 64 KiB the test maps for pools and buffers
  audren_layout.py check DIR BASE CASE=RESULT...  decodes DIR/CASE.output; "CASE: ok" or what differs
"""
import struct
import sys


def align(x, k):
    return (x + k - 1) // k * k


def rev_word(n, lower=False):
    return struct.unpack('<I', b'RE' + (b'v' if lower else b'V') + bytes([0x30 + n]))[0]


def work_buffer_size(r, m, s, v, k, e, S, P, D, F):
    n = s + 1
    size = align(4 * S * (m + 6), 16)
    size = align(size + 4 * (k + s) * (m + 6) * 240, 64)
    size = align(size + align(4 * m, 256) + 536 * v, 16)
    size = align(size + 212 * v, 16)
    size = align(size + 216 * v + 2368 * n, 16)
    size = align(size + 4 * n * e, 16) + 4 * n
    if r >= 2:
        size += align(align(2 * n * n, 128) + 4 * n * n + 12 * n + align(n * n, 64), 16) & 0xFFFFFFFF
    size = align(size, 16) + 32 * ((e + 4 * v) & 0xFFFFFFFF)
    if r >= 2:
        size = align(size, 16) + 32 * P
        if r >= 12:
            size = align(size + 296 * D, 16) + 4 * D
        elif r >= 5:
            size = align(size + 224 * D, 16) + 4 * D
        else:
            size += 224 * D
    if r >= 12 and P and D:
        size = align(size, 16) + 128 * D
    size = align(size, 16) + 216 * v
    if F:
        objects = (s + v + k + e) & 0xFFFFFFFF
        frame = 16 * objects + 1640 if r < 5 else 24 * objects + 2472
        size += align(frame * (F + 1) + 12, 256)
    return align(size, 4096)


def params(rev, rate=48000, samples=240, mixbuf=24, submix=0, voices=1, sinks=1, effects=0, perf=0,
           splitters=0, dests=0, lower=False):
    return struct.pack('<8IBBBBII4xI', rate, samples, mixbuf, submix, voices, sinks, effects, perf,
                       0, 0, 0, 0, splitters, dests, rev_word(rev, lower))


class Update:
    """One update's input, built section by section in the input order."""

    def __init__(self, rev, voices, effects, sinks, mixes, splitters=0, dests=0):
        self.rev, self.nv, self.ne, self.nk, self.nm = rev, voices, effects, sinks, mixes
        self.pools = [struct.pack('<QQI12x', 0, 0, 0)] * (4 * voices + effects)
        self.channels = [struct.pack('<I24fB11x', i, *([0.0] * 24), 0) for i in range(voices)]
        self.voices = [self.voice(in_use=0) for _ in range(voices)]
        self.effects = [bytes(192)] * effects
        self.splitter = b''
        self.mixes = [self.mix(in_use=0)] * mixes
        self.sinks = [bytes(320)] * sinks
        self.total_delta = 0

    def pool(self, i, address, size, state):
        self.pools[i] = struct.pack('<QQI12x', address, size, state)

    def voice(self, in_use=1, new=1, state=0, fmt=2, channels=1, ids=(0,), waves=(), mix_id=0, splitter=-1,
              priority=10):
        new_layout = self.rev >= 15
        filt = bytes(48 if new_layout else 24)
        wbs = b''
        for w in list(waves) + [None] * (4 - len(waves)):
            if w is None:
                wbs += struct.pack('<QQiiBBBBiQQii', 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0)
            else:
                address, size, start, end = w
                wbs += struct.pack('<QQiiBBBBiQQii', address, size, start, end, 1, 0, 0, 0, 0, 0, 0, 0, 0)
        ids = list(ids) + [0] * (6 - len(ids))
        body = struct.pack('<IIBBBBIIIIff', 0x10000000, 0x10000000, new, in_use, state, fmt, 48000, priority, 0,
                           channels, 1.0, 1.0)
        body += filt
        body += struct.pack('<II4xQQii', len(waves), 0, 0, 0, mix_id, splitter)
        body += wbs + struct.pack('<6i', *ids) + bytes(24)
        assert len(body) == (392 if new_layout else 368), len(body)
        return body

    def mix(self, in_use=1, buffers=2, mix_id=0, dest=0x7FFFFFFF, splitter=-1, volume=1.0):
        rec = struct.pack('<fIIB3xi4xI8x', volume, 48000, buffers, in_use, mix_id, 0)
        rec += bytes(2304) + struct.pack('<iii', dest, splitter, 0)
        assert len(rec) == 2352
        return rec

    def device_sink(self, inputs=2):
        rec = struct.pack('<BB2xI24x', 1, 1, 0) + b'MainAudioOut'.ljust(256, b'\0')
        rec += struct.pack('<I6BBB4f4x', inputs, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
        assert len(rec) == 320
        return rec

    def biquad_v1(self, b0):
        parameter = struct.pack('<6B6B5hBB', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, b0, 0, 0, 0, 0, 1, 0)
        return struct.pack('<BBBBIQQII', 6, 1, 1, 0, 0, 0, 0, 0, 0) + parameter.ljust(160, b'\0')

    def build(self):
        mix_records = b''.join(self.mixes)
        if self.rev >= 7:
            mix_records = struct.pack('<4xI24x', len(self.mixes)) + mix_records
        sections = {
            'behaviour': struct.pack('<I4xQ', rev_word(self.rev), 0),
            'pools': b''.join(self.pools),
            'channels': b''.join(self.channels),
            'voices': b''.join(self.voices),
            'effects': b''.join(self.effects),
            'splitter': self.splitter,
            'mixes': mix_records,
            'sinks': b''.join(self.sinks),
            'performance': bytes(16),
        }
        order = ['behaviour', 'pools', 'channels', 'voices', 'effects', 'splitter', 'mixes', 'sinks', 'performance']
        body = b''.join(sections[o] for o in order)
        total = 64 + len(body) + self.total_delta
        header = struct.pack('<10I20xI', rev_word(self.rev), len(sections['behaviour']), len(sections['pools']),
                             len(sections['voices']), len(sections['channels']), len(sections['effects']),
                             len(sections['mixes']), len(sections['sinks']), len(sections['performance']),
                             len(sections['splitter']), total)
        return header + body


def splitter_section(infos, dests):
    out = struct.pack('<III20x', 0x48444E53, len(infos), len(dests))
    for sid, ids in infos:
        out += struct.pack('<IiIi', 0x49444E53, sid, 48000, len(ids)) + struct.pack('<%di' % len(ids), *ids) + bytes(12)
    for did, mix_id in dests:
        out += struct.pack('<Ii24fiBB2x', 0x44444E53, did, *([0.5] * 24), mix_id, 1, 0)
    return out


# Each case: (renderer parameters, update builder taking the guest base, what the check expects).
def case(name, base):
    pool = base          # 64 KiB attached as pool 0 where a case wants mapped buffers
    if name == 'attach':
        u = Update(11, 1, 0, 1, 1)
        u.pool(0, pool, 0x10000, 4)
        u.voices[0] = u.voice(waves=[(pool, 960, 0, 240)])
        u.mixes[0] = u.mix()
        u.sinks[0] = u.device_sink()
        return params(11), u
    if name == 'total_plus_one':
        u = Update(11, 1, 0, 1, 1)
        u.total_delta = 1
        return params(11), u
    if name == 'pool_0x800':
        u = Update(11, 1, 0, 1, 1)
        u.pool(0, pool, 0x800, 4)
        return params(11), u
    if name == 'eleven_errors':
        u = Update(11, 3, 0, 1, 1)
        for i in range(3):
            u.voices[i] = u.voice(ids=(i,), waves=[(0x1000 * (i * 4 + w + 1), 960, 0, 240) for w in range(4)])
        return params(11, voices=3), u
    if name == 'rev4':
        u = Update(4, 1, 1, 1, 1)
        return params(4, effects=1), u
    if name == 'in_use_2':
        u = Update(11, 1, 0, 1, 1)
        u.voices[0] = u.voice(in_use=2, waves=[(0x5000, 960, 0, 240)])
        return params(11), u
    if name == 'pcm16_end':
        u = Update(11, 1, 0, 1, 1)
        u.pool(0, pool, 0x10000, 4)
        u.voices[0] = u.voice(waves=[(pool, 480, 0, 240), (pool + 0x1000, 480, 0, 241)])
        return params(11), u
    if name == 'adpcm':
        u = Update(11, 1, 0, 1, 1)
        u.pool(0, pool, 0x10000, 4)
        u.voices[0] = u.voice(fmt=6, waves=[(pool, 8, 0, 14), (pool + 0x1000, 9, 0, 15), (pool + 0x2000, 10, 0, 15),
                                             (pool + 0x3000, 10, 0, 16)])
        return params(11), u
    if name.startswith('bad_voice_'):
        u = Update(11, 2, 0, 1, 1)
        kind = name[len('bad_voice_'):]
        channels, ids = {'channels_0': (0, ()), 'channels_7': (7, (0, 1, 0, 1, 0, 1)),
                         'resource_id': (1, (2,)), 'resource_negative': (1, (-1,))}[kind]
        u.voices[0] = u.voice(channels=channels, ids=ids)
        return params(11, voices=2), u
    if name.startswith('bad_mix_'):
        kind = name[len('bad_mix_'):]
        u = Update(11, 1, 0, 1, 2, splitters=1, dests=1)
        u.mixes[0] = u.mix(mix_id=0)
        u.mixes[1] = {'mix_id': u.mix(mix_id=2, dest=0), 'dest_count': u.mix(mix_id=1, dest=2),
                      'dest_negative': u.mix(mix_id=1, dest=-5), 'splitter': u.mix(mix_id=1, splitter=3),
                      'buffers_25': u.mix(mix_id=1, dest=0, buffers=25)}[kind]
        u.splitter = splitter_section([], [])
        return params(11, submix=1, mixbuf=64, splitters=1, dests=1), u
    if name == 'buffers_13_12':
        u = Update(11, 1, 0, 1, 2)
        u.mixes[0] = u.mix(mix_id=0, buffers=12)
        u.mixes[1] = u.mix(mix_id=1, buffers=13, dest=0)
        return params(11, submix=1), u
    if name == 'buffers_12_12':
        u = Update(11, 1, 0, 1, 2)
        u.mixes[0] = u.mix(mix_id=0, buffers=12)
        u.mixes[1] = u.mix(mix_id=1, buffers=12, dest=0)
        return params(11, submix=1), u
    if name == 'splitter_cycle':
        # mix 1 sends through splitter 0, whose destination is mix 1 again.
        u = Update(11, 1, 0, 1, 2, splitters=1, dests=1)
        u.splitter = splitter_section([(0, [0])], [(0, 1)])
        u.mixes[0] = u.mix(mix_id=0)
        u.mixes[1] = u.mix(mix_id=1, splitter=0)
        return params(11, submix=1, splitters=1, dests=1), u
    if name == 'bad_splitter_destination':
        u = Update(11, 1, 0, 1, 2, splitters=1, dests=1)
        u.splitter = splitter_section([(0, [5])], [])
        return params(11, submix=1, splitters=1, dests=1), u
    raise SystemExit('unknown case ' + name)


def u32(b, at):
    return struct.unpack_from('<I', b, at)[0]


def check(name, out, result):
    """The output sections in output order: pools, voices, effects, sinks, performance, behaviour, render info."""
    fails = []

    def expect(what, got, want):
        if got != want:
            fails.append('%s: got %r, want %r' % (what, got, want))

    refused = {'total_plus_one': 0x5299, 'pool_0x800': 0x5299, 'buffers_13_12': 0x5299,
               'splitter_cycle': 0x5699, 'bad_splitter_destination': 0x5299}
    if name.startswith('bad_'):
        refused[name] = 0x5299
    expect('result', result, refused.get(name, 0))
    if result != 0:
        return fails
    sizes = struct.unpack_from('<11I', out, 4)
    total = u32(out, 60)
    expect('total', total, 64 + sum(sizes))
    pools_at = 64
    voices_at = pools_at + sizes[1]
    effects_at = voices_at + sizes[2]
    sinks_at = effects_at + sizes[4]
    perf_at = sinks_at + sizes[6]
    behaviour_at = perf_at + sizes[7]
    errors = [struct.unpack_from('<I4xQ', out, behaviour_at + 16 * i) for i in range(10)]
    count = u32(out, behaviour_at + 160)
    errors = errors[:count]
    if name == 'attach':
        expect('pool state', u32(out, pools_at), 5)
        expect('errors', count, 0)
        expect('render info size', sizes[9], 16)
    elif name == 'eleven_errors':
        expect('error count', count, 10)
        expect('first detail', errors[0], (0x5499, 0x1000))
    elif name == 'rev4':
        expect('render info size', sizes[9], 0)
        expect('effect output size', sizes[4], 16)
        expect('total', total, 64 + 176 + 16 + 5 * 16 + 16 + 16 + 32)
    elif name == 'in_use_2':
        expect('errors', count, 0)
        expect('voice output', out[voices_at:voices_at + 16], bytes(16))
    elif name == 'pcm16_end':
        expect('errors', errors, [(0x5499, BASE + 0x1000)])
    elif name == 'adpcm':
        expect('errors', errors, [(0x5499, BASE + 0x1000)])
    elif name == 'buffers_12_12':
        expect('errors', count, 0)
    return fails


if __name__ == '__main__':
    cmd = sys.argv[1]
    if cmd == 'sizes':
        for line in sys.stdin:
            if line.strip():
                print(work_buffer_size(*[int(x) for x in line.split()]))
    elif cmd == 'gen':
        # gen DIR BASE CASE...: DIR/CASE.params and DIR/CASE.input
        folder, base = sys.argv[2], int(sys.argv[3], 0)
        for name in sys.argv[4:]:
            p, u = case(name, base)
            open('%s/%s.params' % (folder, name), 'wb').write(p)
            open('%s/%s.input' % (folder, name), 'wb').write(u.build())
    elif cmd == 'check':
        # check DIR BASE CASE=RESULT...: decodes DIR/CASE.output; one line per case
        folder, BASE = sys.argv[2], int(sys.argv[3], 0)
        for arg in sys.argv[4:]:
            name, result = arg.split('=')
            fails = check(name, open('%s/%s.output' % (folder, name), 'rb').read(), int(result, 0))
            print('%s: %s' % (name, 'ok' if not fails else '; '.join(fails)))
