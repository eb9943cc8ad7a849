"""Every failure path: bad frames raise dwix.error with zstd's message, bad arguments the
interpreter's own exceptions; nothing crashes and no wrong bytes come back."""
import random
import struct
import unittest

import dwix
import support

TEXT = b"hello hello hello hello world " * 200


class BadFrames(unittest.TestCase):
    def test_messages(self):
        frame = support.zstd_compress(TEXT, "-19", "--check")
        cases = [
            ("empty input", b"", support.INVALID),
            ("shorter than a magic number", b"\x28\xb5", support.INVALID),
            ("garbage", b"definitely not a zstd frame", support.INVALID),
            ("header cut short", frame[:5], support.INVALID),
            ("reserved header bit set", frame[:4] + bytes([frame[4] | 0x08]) + frame[5:], support.INVALID),
            ("streamed without a content size", support.zstd_compress(TEXT, "--no-content-size"), support.NO_SIZE),
            ("cut inside the first block", frame[:10], support.SRC_SIZE),
            ("checksum missing", frame[:-4], support.CHECKSUM),
            ("checksum wrong", frame[:-1] + bytes([frame[-1] ^ 1]), support.CHECKSUM),
            # The first frame sizes the result; more frames overflow it.
            ("two frames", frame + frame, support.DST_SMALL),
            ("skippable frame, then data", support.skippable(b"") + frame, support.DST_SMALL),
            ("garbage after the frame", frame + b"not a frame at all", support.SRC_SIZE),
            ("skippable frame cut short", support.skippable(b"x" * 100)[:20], support.SRC_SIZE),
            ("header declares more than the data", support.raw_frame(b"12345", 1 << 20), support.CORRUPTION),
            ("header declares less than the data", support.raw_frame(b"12345", 3), support.DST_SMALL),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                with self.assertRaises(dwix.error) as caught:
                    dwix.decompress(data)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(caught.exception.args, (message,))

    def test_size_no_bytes_object_can_hold_is_a_memory_error(self):
        # Just below 2^63 a bytes object's own header no longer fits; 2^64 - 2 and 2^64 - 1
        # are zstd's "error" and "unknown" values as well as declarable sizes.
        for declared in (2**63 + 5, 2**64 - 3, 2**62, 2**63 - 33, 2**63 - 20, 2**63 - 1, 2**64 - 2, 2**64 - 1):
            with self.subTest(declared=hex(declared)):
                self.assertRaises(MemoryError, dwix.decompress, support.raw_frame(b"abc", declared))

    def test_lying_header_with_sound_size_still_decodes(self):
        self.assertEqual(dwix.decompress(support.raw_frame(b"12345", 5)), b"12345")

    def test_every_truncation_fails(self):
        frame = dwix.compress(support.corpus(20_000, seed=3))
        known = {support.INVALID, support.SRC_SIZE, support.CORRUPTION}
        for cut in range(len(frame)):
            with self.assertRaises(dwix.error, msg="cut at %d" % cut) as caught:
                dwix.decompress(frame[:cut])
            self.assertIn(str(caught.exception), known, "cut at %d" % cut)

    def test_corruption_never_returns_wrong_bytes(self):
        # With a checksum every damaged byte is either caught or harmless.
        data = support.corpus(30_000, seed=4)
        frame = support.zstd_compress(data, "--check")
        rng = random.Random(5)
        for pos in range(len(frame)):
            damaged = bytearray(frame)
            damaged[pos] ^= rng.randint(1, 255)
            try:
                out = dwix.decompress(bytes(damaged))
            except dwix.error:
                continue
            except MemoryError:
                self.assertLess(pos, 14, "only a damaged size field may ask for too much memory")
                continue
            self.assertEqual(out, data, "byte %d damaged" % pos)


class BadArguments(unittest.TestCase):
    def test_interpreter_exceptions(self):
        frame = dwix.compress(TEXT)
        cases = [
            ("compress of str", TypeError, dwix.compress, ("text",), {}),
            ("compress of bytearray", TypeError, dwix.compress, (bytearray(TEXT),), {}),
            ("compress of memoryview", TypeError, dwix.compress, (memoryview(TEXT),), {}),
            ("compress of None", TypeError, dwix.compress, (None,), {}),
            ("compress without data", TypeError, dwix.compress, (), {}),
            ("compress with three arguments", TypeError, dwix.compress, (TEXT, 3, 4), {}),
            ("level as str", TypeError, dwix.compress, (TEXT, "3"), {}),
            ("level as float", TypeError, dwix.compress, (TEXT, 3.0), {}),
            ("level above int32", OverflowError, dwix.compress, (TEXT, 2**31), {}),
            ("level below int32", OverflowError, dwix.compress, (TEXT, -2**31 - 1), {}),
            ("level by keyword", TypeError, dwix.compress, (TEXT,), {"level": 3}),
            ("data by keyword", TypeError, dwix.compress, (), {"data": TEXT}),
            ("decompress of str", TypeError, dwix.decompress, ("text",), {}),
            ("decompress of bytearray", TypeError, dwix.decompress, (bytearray(frame),), {}),
            ("decompress with two arguments", TypeError, dwix.decompress, (frame, 1), {}),
            ("decompress by keyword", TypeError, dwix.decompress, (), {"data": frame}),
        ]
        for name, exc, fn, args, kwargs in cases:
            with self.subTest(name):
                self.assertRaises(exc, fn, *args, **kwargs)

    def test_keyword_message_names_the_function(self):
        with self.assertRaisesRegex(TypeError, r"^compress\(\) takes no keyword arguments$"):
            dwix.compress(TEXT, level=3)


if __name__ == "__main__":
    unittest.main()
