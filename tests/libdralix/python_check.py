"""The Python module dralix against a running dralixd (started by the test
that runs this script): a reply, by name, withdrawn, no daemon, bad arguments.

usage: python_check.py KEY CONF UNSERVED_KEY MISSING_KEY
"""

import errno
import os
import sys

import dralix

key, conf, unserved_key, missing_key = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

with dralix.Client(key) as printer:
    code, reply = printer.request(b"'", timeout=30)
    assert (code, reply) == (0, b"AB\x01"), (code, reply)
    code, reply = printer.request(b"!000001", result_code=0, timeout=30)
    assert code == 0 and reply == b"!000001", (code, reply)
    assert printer.fate() == dralix.FATE_DONE

with dralix.Client(name="caixa1", conf_file=conf) as printer:
    code, _ = printer.request(b"B0", timeout=30)
    assert code == 0, code

# How each failed constructor reports, with nothing printed on the way
# (the test compares the whole output).
for what, kwargs, expected, check in [
    ("unknown name", dict(name="caixa9", conf_file=conf), LookupError, lambda e: conf in str(e)),
    ("missing file", dict(name="caixa1", conf_file=conf + ".missing"), FileNotFoundError,
     lambda e: e.filename == conf + ".missing"),
    ("no queue by key", dict(key=missing_key), dralix.NoDaemon, lambda e: True),
    ("both", dict(key=key, name="caixa1"), ValueError, lambda e: True),
]:
    try:
        dralix.Client(**kwargs)
        raise AssertionError("%s: a client was opened" % what)
    except expected as e:
        assert check(e), (what, e)

# A name whose printer has no queue: NoDaemon, as by key.
no_queue_conf = os.path.join(os.path.dirname(conf), "no_queue.dat")
with open(no_queue_conf, "w") as f:
    f.write("caixa7 %d /dev/null CH2 9600\n" % missing_key)
try:
    dralix.Client(name="caixa7", conf_file=no_queue_conf)
    raise AssertionError("a client of a named printer without a queue was opened")
except dralix.NoDaemon:
    pass

with dralix.Client(unserved_key) as nobody:
    try:
        nobody.request(b"!", timeout=0.2)
        raise AssertionError("a request nobody takes came back")
    except dralix.Withdrawn:
        pass
    try:
        nobody.request(b"q", timeout=1)
        raise AssertionError("a letter outside the command table was sent")
    except dralix.SystemError_ as e:
        assert e.errno == errno.EINVAL, e
    for payload, timeout in [(b"", 1), (b"!", 4294968), (b"!", 0), (b"!", -1), (b"!" * 1201, 1)]:
        try:
            nobody.request(payload, timeout=timeout)
            raise AssertionError("sent: %d bytes, time-out %r" % (len(payload), timeout))
        except ValueError:
            pass

try:
    dralix.Client(missing_key)
    raise AssertionError("a client of a printer without a queue was opened")
except dralix.NoDaemon:
    pass

assert issubclass(dralix.InDoubt, dralix.DralixError)
assert dralix.__version__ == os.environ["DRALIX_VERSION"], dralix.__version__
print("module", os.path.dirname(dralix.__file__))
print("ok")
