"""Round trips against the real zstd tool, both ways."""
import os
import random
import subprocess
import tempfile
import unittest

import dwix
import support

INPUTS = {
    "empty": b"",
    "one byte": b"\x00",
    "text": b"the quick brown fox jumps over the lazy dog\n" * 500,
    "incompressible": random.Random(7).randbytes(300_000),
    # Several 128 KiB blocks and past the level-1 window, mixed content.
    "mixed 1.5 MiB": support.corpus(3 << 19, seed=2),
}


class DwixToZstdTool(unittest.TestCase):
    def test_tool_restores_every_input_at_every_level(self):
        for name, data in INPUTS.items():
            for level in (1, 3, 19, -5, 0):
                with self.subTest(input=name, level=level):
                    frame = dwix.compress(data, level)
                    self.assertEqual(support.zstd_decompress(frame), data)
                    self.assertEqual(dwix.decompress(frame), data)

    def test_frames_are_the_tools_bytes_at_every_level_and_size(self):
        # One kept context serves every call: levels go up and down between calls, and each
        # frame must still be the bytes a fresh compression by the tool writes.
        sizes = {
            "empty": b"",
            "100 B": support.corpus(100, seed=5),
            "64 KiB": support.corpus(64 << 10, seed=6),
            "64 KiB random": random.Random(3).randbytes(64 << 10),
            "256 KiB": support.corpus(256 << 10, seed=7),
        }
        for level in (19, 1, 22, 3, -5, 9, 2, -1, 15, 5, 12):
            tool_level = ("--ultra", "-%d" % level) if level > 19 else ("-%d" % level,) if level > 0 else (
                "--fast=%d" % -level,)
            for name, data in sizes.items():
                with self.subTest(level=level, size=name):
                    self.assertEqual(dwix.compress(data, level), support.zstd_compress(data, *tool_level, "--no-check"))
                    self.assertEqual(dwix.decompress(dwix.compress(data, level)), data)

    def test_frame_declares_size_and_carries_no_checksum(self):
        data = INPUTS["mixed 1.5 MiB"]
        with tempfile.TemporaryDirectory() as tmp:  # zstd -l reads files only
            path = os.path.join(tmp, "f.zst")
            with open(path, "wb") as f:
                f.write(dwix.compress(data))
            listing = subprocess.run([support.ZSTD, "-lv", path], capture_output=True, text=True, check=True)
        out = listing.stdout
        self.assertIn("Zstandard Frames: 1", out)
        self.assertIn("(%d B)" % len(data), out.split("Decompressed Size:")[1].splitlines()[0])
        self.assertIn("Check: None", out)

    def test_default_level_is_three_and_zero_means_default(self):
        data = INPUTS["mixed 1.5 MiB"]
        three = dwix.compress(data, 3)
        self.assertEqual(dwix.compress(data), three)
        self.assertEqual(dwix.compress(data, 0), three)
        self.assertNotEqual(dwix.compress(data, 1), three)

    def test_levels_beyond_the_library_range_are_capped(self):
        data = INPUTS["text"]
        self.assertEqual(dwix.compress(data, 2**31 - 1), dwix.compress(data, 22))
        self.assertEqual(dwix.compress(data, 1000), dwix.compress(data, 22))
        fastest = dwix.compress(data, -2**31)
        self.assertEqual(fastest, dwix.compress(data, -131072))
        self.assertEqual(support.zstd_decompress(fastest), data)


class ZstdToolToDwix(unittest.TestCase):
    def test_tool_frames_decompress(self):
        for name in ("empty", "text", "incompressible", "mixed 1.5 MiB"):
            data = INPUTS[name]
            for level in (1, 3, 19):
                for check in ("--check", "--no-check"):
                    with self.subTest(input=name, level=level, check=check):
                        frame = support.zstd_compress(data, "-%d" % level, check)
                        self.assertEqual(dwix.decompress(frame), data)

    def test_skippable_frames_around_data(self):
        data = INPUTS["text"]
        frame = support.zstd_compress(data)
        # Trailing skippable frames do not add bytes; a lone one is empty data.
        self.assertEqual(dwix.decompress(frame + support.skippable(b"meta", 5)), data)
        self.assertEqual(dwix.decompress(support.skippable(b"x" * 100)), b"")
        self.assertEqual(dwix.decompress(support.skippable(b"")), b"")

    def test_empty_frames_after_the_first_add_nothing(self):
        data = INPUTS["text"]
        self.assertEqual(dwix.decompress(dwix.compress(data) + dwix.compress(b"")), data)


if __name__ == "__main__":
    unittest.main()
