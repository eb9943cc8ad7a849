"""A few hundred MiB both ways through the real zstd tool, and the empty input."""
import hashlib
import unittest

import bigdata
import dwix
import support


class LargeInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = bigdata.build(320)

    def test_dwix_frame_through_the_tool(self):
        frame = dwix.compress(self.data)
        self.assertLess(len(frame), len(self.data) // 50)
        self.assertEqual(bigdata.tool_digest(frame), hashlib.sha256(self.data).hexdigest())
        self.assertTrue(dwix.decompress(frame) == self.data)

    def test_tool_frame_through_dwix(self):
        self.assertTrue(dwix.decompress(bigdata.tool_frame(self.data)) == self.data)


class EmptyInput(unittest.TestCase):
    def test_empty_both_ways(self):
        frame = dwix.compress(b"")
        self.assertEqual(support.zstd_decompress(frame), b"")
        self.assertEqual(dwix.decompress(frame), b"")
        self.assertEqual(dwix.decompress(support.zstd_compress(b"")), b"")


if __name__ == "__main__":
    unittest.main()
