"""A deterministic byte source: SHA-256 over a label and a counter.

Python's own random module is avoided on purpose: its algorithms may change between
releases, and the generated files must come out the same wherever they are rebuilt.
"""

import hashlib


class SeededBytes:
    """Endless, repeatable pseudo-random bytes for one label."""

    def __init__(self, label):
        self.label = label.encode("ascii")
        self.counter = 0
        self.buffer = b""

    def take(self, count):
        """Returns the next `count` bytes."""
        while len(self.buffer) < count:
            block = hashlib.sha256(self.label + self.counter.to_bytes(8, "little")).digest()
            self.buffer += block
            self.counter += 1
        result, self.buffer = self.buffer[:count], self.buffer[count:]
        return result

    def below(self, limit):
        """Returns an integer in [0, limit), without modulo bias."""
        if limit <= 1:
            return 0
        span = 1 << 32
        ceiling = span - span % limit
        while True:
            value = int.from_bytes(self.take(4), "little")
            if value < ceiling:
                return value % limit

    def unit(self):
        """Returns a float in [0, 1)."""
        return int.from_bytes(self.take(7), "little") / float(1 << 56)

    def shuffle(self, items):
        """Fisher-Yates in place."""
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]
