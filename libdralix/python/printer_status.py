#!/usr/bin/python3
"""Asks a dralixd check printer for its status (command B, sub-command 0).

usage: printer_status.py (KEY | --name NAME [--conf FILE]) [--timeout SEC]
Exit status: 0 the printer answered, 1 no answer or an error.
"""

import argparse
import sys

import dralix


def main():
    parser = argparse.ArgumentParser(description="Ask a dralixd check printer for its status.")
    parser.add_argument("key", nargs="?", help="queue key of the printer (decimal, or hex with 0x)")
    parser.add_argument("--name", help="printer name in the configuration file")
    parser.add_argument("--conf", help="configuration file (default: the installed service's)")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait (default 10)")
    args = parser.parse_args()
    if (args.key is None) == (args.name is None):
        parser.error("give either KEY or --name")
    try:
        if args.key is not None:
            printer = dralix.Client(int(args.key, 0))
        else:
            printer = dralix.Client(name=args.name, conf_file=args.conf)
        with printer:
            code, _ = printer.request(b"B0", timeout=args.timeout)
    except dralix.Withdrawn as e:
        print("not asked: %s" % e, file=sys.stderr)
        return 1
    except dralix.InDoubt as e:
        print("no answer: %s" % e, file=sys.stderr)
        return 1
    except (dralix.NoDaemon, LookupError, OSError) as e:
        print("cannot reach the printer: %s" % e, file=sys.stderr)
        return 1
    print("status %d: %s" % (code, "ok" if code == 0 else dralix.strerror(code)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
