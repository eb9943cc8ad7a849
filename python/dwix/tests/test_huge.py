"""Past 4 GiB: sizes must survive every length field and buffer computation."""
import hashlib
import unittest

import bigdata
import dwix


class HugeInput(unittest.TestCase):
    def test_beyond_four_gib(self):
        data = bigdata.build(4 * 1024 + 300)
        frame = dwix.compress(data, 1)
        self.assertEqual(bigdata.tool_digest(frame), hashlib.sha256(data).hexdigest())
        back = dwix.decompress(frame)
        self.assertEqual(len(back), len(data))
        self.assertTrue(back == data)
        del back
        self.assertTrue(dwix.decompress(bigdata.tool_frame(data)) == data)


if __name__ == "__main__":
    unittest.main()
