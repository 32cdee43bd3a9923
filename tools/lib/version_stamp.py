"""The version stamp in a built TELVAR program.

The program keeps its version in its constant data (update/program_version):
the 24-byte prefix below, then CAPACITY bytes for the version text, padded
with NULs, then one NUL that is never written. The program reports and
checks for updates against the text it finds there. tools/package may stamp
another version into a packaged copy; tools/release reads it back.
"""
import re

PREFIX = b"TELVAR_PROGRAM_VERSION__"
CAPACITY = 64
# The prefix, a printable text of at most CAPACITY bytes, and NULs up to
# and including the final one.
_PATTERN = re.compile(re.escape(PREFIX) + rb"([\x21-\x7e]{1,%d})\x00" % CAPACITY)


def find(data):
    """Offsets of the version fields (after the prefix) of every stamp in
    `data` whose padding is intact."""
    found = []
    for m in _PATTERN.finditer(data):
        at = m.start(1)
        field = data[at:at + CAPACITY + 1]
        if len(field) == CAPACITY + 1 and not field[len(m.group(1)):].strip(b"\x00"):
            found.append(at)
    return found


def read(data):
    """The version text of the one stamp in `data`, or None when there is
    not exactly one."""
    found = find(data)
    if len(found) != 1:
        return None
    return data[found[0]:found[0] + CAPACITY].split(b"\x00", 1)[0].decode("ascii")


def write(data, version):
    """`data` (a bytearray) with the one stamp set to `version`; raises
    ValueError when there is not exactly one or the text does not fit."""
    text = version.encode("ascii")
    if not text or len(text) > CAPACITY or not re.fullmatch(rb"[\x21-\x7e]+", text):
        raise ValueError("a version stamp holds 1 to %d printable ASCII bytes: %r" % (CAPACITY, version))
    found = find(data)
    if len(found) != 1:
        raise ValueError("expected one version stamp, found %d" % len(found))
    data[found[0]:found[0] + CAPACITY] = text.ljust(CAPACITY, b"\x00")
    return data
