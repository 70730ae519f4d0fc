#!/usr/bin/env python3
"""Builds an SQLite database file from SQL scripts, run in the order given.

    make_sqlite_db.py OUTPUT.sqlite SCRIPT.sql [SCRIPT.sql ...]

The file is built beside OUTPUT and renamed into place, so a failed script leaves no half-built
database behind.
"""
import os
import sqlite3
import sys


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    output, scripts = argv[1], argv[2:]
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    partial = output + ".part"
    if os.path.exists(partial):
        os.remove(partial)
    db = sqlite3.connect(partial)
    try:
        for script in scripts:
            with open(script, encoding="utf-8") as f:
                db.executescript(f.read())
        db.commit()
    except Exception:
        db.close()
        os.remove(partial)
        raise
    db.close()
    os.replace(partial, output)


if __name__ == "__main__":
    main(sys.argv)
