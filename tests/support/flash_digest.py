"""The simulated unit's flash digest (simulator/README.md) of a HEX image, as
python3-intelhex reads it: FNV-1a 64 over each byte's address (4 bytes, LSB first) and value."""

from intelhex import IntelHex

FNV_OFFSET = 0xcbf29ce484222325
FNV_PRIME = 0x100000001b3
DIGEST_MASK = 0xffffffffffffffff


def image_digest(path):
    hex_file = IntelHex(path)
    digest = FNV_OFFSET
    for address in sorted(hex_file.addresses()):
        for byte in list(address.to_bytes(4, "little")) + [hex_file[address]]:
            digest = ((digest ^ byte) * FNV_PRIME) & DIGEST_MASK
    return "0x%016x" % digest
