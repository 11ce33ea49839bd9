"""Python client of dralixd, the check-printer daemon, over libdralix (ctypes).

    import dralix
    with dralix.Client(0x4458) as printer:          # or Client(name="caixa1")
        code, reply = printer.request(b"B0", timeout=10)

request() returns the result code and the reply's payload bytes. When no
reply comes it raises one of the outcomes below; only Withdrawn guarantees
that the request will never be carried out.

Opening a client raises NoDaemon when no daemon serves the printer (by key
or by name; also when the key's queue was made or is owned by an account
other than root and the service's, naming that account: nothing is ever
sent there), FileNotFoundError (or another OSError) naming the
configuration file when it cannot be read, LookupError for a name that is
not in it, and PermissionError naming the group to join when the account
may not use the printer's queue.
"""

import ctypes
import ctypes.util
import errno
import os

__version__ = "1.0.0"

__all__ = [
    "__version__", "Client", "DralixError", "Withdrawn", "InDoubt", "NoDaemon", "SystemError_",
    "PAYLOAD_MAX", "NO_REPLY", "NOT_DELIVERED", "BAD_STATUS", "NOT_FOUND",
    "PORT_FAILED", "CONF_UNREADABLE", "FATE_NOT_REACHED", "FATE_DONE",
    "FATE_MAY_HAVE_ACTED", "strerror",
]

PAYLOAD_MAX = 1200

_INSTALLED_CONF_DIR = "/etc/dralixd"
# The library takes the time-out in milliseconds as a C int.
_TIMEOUT_MS_MAX = 2**31 - 1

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
    lib.dralix_config_key.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
    lib.dralix_config_key.restype = ctypes.c_int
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
    """No daemon serves the printer: it has no request queue (dralixd is not
    running, or does not serve this key), or the queue under its key belongs
    to an account other than root and the service's. Nothing was sent."""


class SystemError_(DralixError, OSError):
    """A system call failed; errno tells which."""


_OUTCOMES = {_WITHDRAWN: Withdrawn, _IN_DOUBT: InDoubt, _NO_DAEMON: NoDaemon}


def _queue_group(key):
    """The group of the key's queue from the system's public list of queues
    (an account outside the group may not ask the queue itself); None when
    it cannot be told."""
    try:
        import grp
        with open("/proc/sysvipc/msg") as f:
            next(f)
            for line in f:
                fields = line.split()
                if len(fields) > 8 and int(fields[0]) == key:
                    gid = int(fields[8])
                    try:
                        return grp.getgrgid(gid).gr_name
                    except KeyError:
                        return str(gid)
    except (OSError, ValueError, StopIteration):
        pass
    return None


def _queue_accounts(key):
    """(owner, creator) of the key's queue as account names, from the
    system's public list of queues; None when it cannot be told."""
    try:
        import pwd

        def name(uid):
            try:
                return pwd.getpwuid(uid).pw_name
            except KeyError:
                return str(uid)
        with open("/proc/sysvipc/msg") as f:
            next(f)
            for line in f:
                fields = line.split()
                if len(fields) > 9 and int(fields[0]) == key:
                    return name(int(fields[7])), name(int(fields[9]))
    except (OSError, ValueError, StopIteration):
        pass
    return None


class Client:
    """A client of one printer, by its queue key or by its name in the
    configuration file (default: the installed service's). Use it from one
    thread at a time."""

    def __init__(self, key=None, name=None, conf_file=None):
        self._handle = None  # a failed constructor leaves nothing to close
        self.last_reply = None
        if (key is None) == (name is None):
            raise ValueError("give either key or name")
        if name is not None:
            # None: the library's default, $DRALIX_CONF_DIR or the service's.
            path = os.fspath(conf_file) if conf_file is not None else os.path.join(
                os.environ.get("DRALIX_CONF_DIR") or _INSTALLED_CONF_DIR, "arq_conf.dat")
            found = ctypes.c_int(0)
            code = _lib.dralix_config_key(os.fsencode(name), None if conf_file is None else os.fsencode(path),
                                          ctypes.byref(found))
            if code == NOT_FOUND:
                raise LookupError("printer %r is not in %s" % (name, path))
            if code != 0:
                err = ctypes.get_errno()
                if err == errno.EINVAL:
                    raise OSError(err, "not a valid configuration file (see dralixctl check)", path)
                raise OSError(err, os.strerror(err), path)
            key = found.value
        key = int(key)
        if not -2**31 <= key < 2**31:
            raise ValueError("a queue key is a 32-bit number")
        handle = _lib.dralix_open(key)
        if not handle:
            err = ctypes.get_errno()
            if err == errno.ENOENT:
                raise NoDaemon("no request queue for key %#x: dralixd is not running or serves no printer "
                               "with this key" % key)
            if err == errno.EPERM:
                owner, creator = _queue_accounts(key) or ("?", "?")
                raise NoDaemon("the request queue for key %#x belongs to %s (made by %s), not to the service's "
                               "account: no daemon serves it, nothing was sent" % (key, owner, creator))
            if err == errno.EACCES:
                group = _queue_group(key) or "dralixd"
                raise PermissionError(err, "the printer's request queue (key %#x) is refused to this account; "
                                           "join group %s (sudo usermod -aG %s USER, then log in again)"
                                      % (key, group, group))
            raise OSError(err, os.strerror(err))
        self._handle = handle

    def request(self, payload, result_code=0, timeout=120.0):
        """Sends payload (bytes, payload[0] the command letter, 1 to 1200
        bytes) and waits at most timeout seconds. Returns (result_code,
        reply bytes); raises Withdrawn, InDoubt, NoDaemon or SystemError_."""
        if self._handle is None:
            raise ValueError("the client is closed")
        payload = bytes(payload)
        timeout_ms = int(timeout * 1000)
        if not 1 <= len(payload) <= PAYLOAD_MAX:
            raise ValueError("payload of 1 to %d bytes" % PAYLOAD_MAX)
        if not 1 <= timeout_ms <= _TIMEOUT_MS_MAX:
            raise ValueError("time-out of 0.001 to %d seconds" % (_TIMEOUT_MS_MAX // 1000))
        if not -2**31 <= int(result_code) < 2**31:
            raise ValueError("result_code is a 32-bit number")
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
        if getattr(self, "_handle", None) is not None:
            self.close()
