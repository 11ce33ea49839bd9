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

try:
    dralix.Client(name="caixa9", conf_file=conf)
    raise AssertionError("a name not in the file was found")
except OSError as e:
    assert e.errno == errno.ENXIO, e  # a name not in the file

with dralix.Client(unserved_key) as nobody:
    try:
        nobody.request(b"!", timeout=0.2)
        raise AssertionError("a request nobody takes came back")
    except dralix.Withdrawn:
        pass
    try:
        nobody.request(b"", timeout=1)
        raise AssertionError("an empty payload was sent")
    except ValueError:
        pass

try:
    dralix.Client(missing_key)
    raise AssertionError("a client of a printer without a queue was opened")
except dralix.NoDaemon:
    pass

assert issubclass(dralix.InDoubt, dralix.DralixError)
print("module", os.path.dirname(dralix.__file__))
print("ok")
