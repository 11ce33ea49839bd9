"""Python client of dralixd, the check-printer daemon, over libdralix (ctypes).

    import dralix
    with dralix.Client(0x4458) as printer:          # or Client(name="caixa1")
        code, reply = printer.request(b"B0", timeout=10)

request() returns the result code and the reply's payload bytes. When no
reply comes it raises one of the outcomes below; only Withdrawn guarantees
that the request will never be carried out.
"""

import ctypes
import ctypes.util
import os

__all__ = [
    "Client", "DralixError", "Withdrawn", "InDoubt", "NoDaemon", "SystemError_",
    "PAYLOAD_MAX", "NO_REPLY", "NOT_DELIVERED", "BAD_STATUS", "NOT_FOUND",
    "PORT_FAILED", "CONF_UNREADABLE", "FATE_NOT_REACHED", "FATE_DONE",
    "FATE_MAY_HAVE_ACTED", "strerror",
]

PAYLOAD_MAX = 1200

# Result codes beyond the printer's own statuses (0 to 171).
NO_REPLY = 1000
NOT_DELIVERED = 1001
BAD_STATUS = 1002
NOT_FOUND = 1007
PORT_FAILED = 1008
CONF_UNREADABLE = 1009

FATE_NOT_REACHED = 0
FATE_DONE = 1
FATE_MAY_HAVE_ACTED = 2

_REPLIED, _WITHDRAWN, _IN_DOUBT, _NO_DAEMON, _SYSTEM_ERROR = 0, -1, -2, -3, -4


class _PrinterMsg(ctypes.Structure):
    _pack_ = 4
    _fields_ = [
        ("mtype", ctypes.c_long),
        ("reply_queue", ctypes.c_int32),
        ("payload", ctypes.c_ubyte * PAYLOAD_MAX),
        ("payload_len", ctypes.c_int32),
        ("result_code", ctypes.c_int32),
    ]


assert ctypes.sizeof(_PrinterMsg) == ctypes.sizeof(ctypes.c_long) + 1212


def _load():
    # DRALIX_LIBRARY names a build of the library; else the system's.
    path = os.environ.get("DRALIX_LIBRARY")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        for candidate in (os.path.join(here, "..", "..", "..", "libdralix.so.1"),
                          os.path.join(here, "..", "..", "..", "x86_64-linux-gnu", "libdralix.so.1")):
            if os.path.exists(candidate):
                path = candidate
                break
    lib = ctypes.CDLL(path or "libdralix.so.1", use_errno=True)
    lib.dralix_open.argtypes = [ctypes.c_int]
    lib.dralix_open.restype = ctypes.c_void_p
    lib.dralix_open_name.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.dralix_open_name.restype = ctypes.c_void_p
    lib.dralix_request.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_int, ctypes.POINTER(_PrinterMsg)]
    lib.dralix_request.restype = ctypes.c_int
    lib.dralix_close.argtypes = [ctypes.c_void_p]
    lib.dralix_close.restype = None
    lib.dralix_strerror.argtypes = [ctypes.c_int]
    lib.dralix_strerror.restype = ctypes.c_char_p
    lib.dralix_result_fate.argtypes = [ctypes.POINTER(_PrinterMsg)]
    lib.dralix_result_fate.restype = ctypes.c_int
    return lib


_lib = _load()


def strerror(code):
    """One line of text for a result code."""
    return _lib.dralix_strerror(code).decode()


class DralixError(Exception):
    """A request that brought no reply."""


class Withdrawn(DralixError):
    """No worker took the request in time; it was taken back and will never
    be carried out: safe to send again."""


class InDoubt(DralixError):
    """A worker took the request but no reply came in time: the printer may
    have acted. A late reply is never taken for a later request's."""


class NoDaemon(DralixError):
    """The printer has no request queue (dralixd is not running)."""


class SystemError_(DralixError, OSError):
    """A system call failed; errno tells which."""


_OUTCOMES = {_WITHDRAWN: Withdrawn, _IN_DOUBT: InDoubt, _NO_DAEMON: NoDaemon}


class Client:
    """A client of one printer, by its queue key or by its name in the
    configuration file (default: the installed service's). Use it from one
    thread at a time."""

    def __init__(self, key=None, name=None, conf_file=None):
        if (key is None) == (name is None):
            raise ValueError("give either key or name")
        if key is not None:
            handle = _lib.dralix_open(int(key))
        else:
            handle = _lib.dralix_open_name(os.fsencode(name),
                                           None if conf_file is None else os.fsencode(conf_file))
        if not handle:
            err = ctypes.get_errno()
            if key is not None and err == 2:  # ENOENT: no such printer queue
                raise NoDaemon("no request queue for key %#x" % key)
            raise OSError(err, os.strerror(err), name if name is not None else key)
        self._handle = handle
        self.last_reply = None

    def request(self, payload, result_code=0, timeout=120.0):
        """Sends payload (bytes, payload[0] the command letter, 1 to 1200
        bytes) and waits at most timeout seconds. Returns (result_code,
        reply bytes); raises Withdrawn, InDoubt, NoDaemon or SystemError_."""
        if self._handle is None:
            raise ValueError("the client is closed")
        payload = bytes(payload)
        timeout_ms = int(timeout * 1000)
        if not 1 <= len(payload) <= PAYLOAD_MAX or timeout_ms <= 0:
            raise ValueError("payload of 1 to %d bytes and a positive time-out" % PAYLOAD_MAX)
        reply = _PrinterMsg()
        outcome = _lib.dralix_request(self._handle, payload, len(payload), int(result_code),
                                      timeout_ms, ctypes.byref(reply))
        if outcome == _REPLIED:
            self.last_reply = reply
            n = reply.payload_len if 0 <= reply.payload_len <= PAYLOAD_MAX else 0
            return reply.result_code, bytes(reply.payload[:n])
        if outcome in _OUTCOMES:
            raise _OUTCOMES[outcome](strerror(outcome))
        err = ctypes.get_errno()
        raise SystemError_(err, os.strerror(err))

    def fate(self):
        """FATE_* of the last reply's result code: whether the printer was
        never reached, did the command, or may have acted."""
        if self.last_reply is None:
            raise ValueError("no reply yet")
        return _lib.dralix_result_fate(ctypes.byref(self.last_reply))

    def close(self):
        """Removes the client's reply queue."""
        if self._handle is not None:
            _lib.dralix_close(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()
