#!/usr/bin/python3
"""A FUSE file system whose calls can stop answering, for the tests of stuck storage.

Usage: stuck-fs.py MOUNTPOINT CONTROL_DIR [--file NAME=TEXT]... [--hang OP:NAME]... [--delay S]

Serves the given files, read-only. A call named by --hang does not answer until
CONTROL_DIR/release exists, and creates CONTROL_DIR/hung-OP when it starts waiting. OP is open,
read, getattr (a lookup by name: the kernel then holds the whole directory), fstat (the
attributes of the open file) or readdir, which takes no NAME. --delay makes every open and read of a file take
that many seconds. Runs in the foreground until unmounted (umount -l ends it).
"""

import argparse
import errno
import os
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class StuckFs(Operations):
    def __init__(self, files, hangs, control, delay):
        self.files = files
        self.hangs = hangs
        self.control = control
        self.delay = delay
        self.started = time.time()

    def _call(self, op, name):
        if (op, name) in self.hangs:
            open(os.path.join(self.control, "hung-" + op), "w").close()
            release = os.path.join(self.control, "release")
            while not os.path.exists(release):
                time.sleep(0.05)
        if self.delay and op in ("open", "read"):
            time.sleep(self.delay)

    def _name(self, path):
        name = path[1:]
        if name not in self.files:
            raise FuseOSError(errno.ENOENT)
        return name

    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_mtime=self.started)
        name = self._name(path)
        # fstat on an open file comes with its handle; a lookup by name without.
        self._call("getattr" if fh is None else "fstat", name)
        return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=len(self.files[name]),
                    st_mtime=time.time())

    def readdir(self, path, fh):
        self._call("readdir", "")
        return [".", ".."] + sorted(self.files)

    def open(self, path, flags):
        self._call("open", self._name(path))
        return 0

    def read(self, path, size, offset, fh):
        name = self._name(path)
        self._call("read", name)
        return self.files[name][offset:offset + size]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mountpoint")
    parser.add_argument("control")
    parser.add_argument("--file", action="append", default=[])
    parser.add_argument("--hang", action="append", default=[])
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()
    files = {}
    for item in args.file:
        name, _, text = item.partition("=")
        files[name] = text.encode()
    hangs = set()
    for item in args.hang:
        op, _, name = item.partition(":")
        hangs.add((op, name))
    # The kernel's caches would answer some calls without asking: every call comes here.
    FUSE(StuckFs(files, hangs, args.control, args.delay), args.mountpoint, foreground=True,
         ro=True, attr_timeout=0, entry_timeout=0, negative_timeout=0)


if __name__ == "__main__":
    sys.exit(main())
