"""The package-type marker in a built TELVAR program.

The program keeps a 27-byte text in its constant data: the 24-byte prefix
below and a three-letter code that tells how it was packaged. The packaging
step rewrites the code (tools/set-package-type); the publisher's tool reads
it back (tools/release).
"""
import re

PREFIX = b"TELVAR_PKG_TYPE_MARKER__"
CODES = ("DEB", "RPM", "APP", "MSI", "NSS")
_PATTERN = re.compile(re.escape(PREFIX) + rb"([A-Z]{3})\x00")


def find(data):
    """Offsets of the codes of every marker in `data`."""
    return [m.start(1) for m in _PATTERN.finditer(data)]


def read(data):
    """The code of the one marker in `data`, or None when there is not
    exactly one."""
    found = find(data)
    if len(found) != 1:
        return None
    return data[found[0]:found[0] + 3].decode("ascii")
