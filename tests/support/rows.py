"""The command line every table of boots shares.  CMake registers one ctest
test per row that `--list` prints; each test runs `--row NAME` with the
table's file options:

  RUNNER --list
  RUNNER --row NAME --image IMAGE ...

A row runs in a fresh work folder.  It passes when its run function
returns (or returns no problems) and fails on a CheckFailed or a returned
list of problems.  Exit status 0 on pass, 1 on a failed check, 2 on a usage
or set-up error."""

import argparse
import os
import shutil
import sys
import tempfile
from typing import Any, Callable, List, Mapping, Optional, Sequence, Tuple

from support.report import CheckFailed


def main(doc: Optional[str], rows: Sequence[Any], run: Callable[[Any, argparse.Namespace, str],
                                                          Optional[List[str]]],
         files: Optional[Mapping[str, Tuple[str, ...]]] = None, tools: Sequence[str] = (),
         options: Callable[[argparse.ArgumentParser], None] = lambda parser: None) -> int:
    """rows: objects with a .name; run(row, args, workdir) runs one.  files:
    option name -> the metavars of its files (each must exist); tools: the
    programs the rows need on the PATH; options: adds any other options."""
    files = files or {}
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print the rows' names, one a line")
    parser.add_argument("--row", help="run this row")
    for name, metavars in files.items():
        parser.add_argument("--" + name, nargs=len(metavars), metavar=metavars)
    options(parser)
    args = parser.parse_args()
    if args.list:
        print("\n".join(row.name for row in rows))
        return 0
    row = next((r for r in rows if r.name == args.row), None)
    if row is None:
        parser.error("--row %r names no row (see --list)" % args.row)
    for name in files:
        paths = getattr(args, name.replace("-", "_"))
        if not paths or not all(os.path.exists(p) for p in paths):
            parser.error("--%s: missing files %r" % (name, paths))
        if len(paths) == 1:
            setattr(args, name.replace("-", "_"), paths[0])
    for tool in tools:
        if not shutil.which(tool):
            parser.error("%s is not installed" % tool)

    with tempfile.TemporaryDirectory(prefix="quelm-row.") as workdir:
        try:
            problems = run(row, args, workdir) or []
        except CheckFailed as failure:
            problems = [str(failure)]
    sys.stdout.flush()
    for problem in problems:
        print("FAIL %s: %s" % (row.name, problem))
    if not problems:
        print("PASS " + row.name)
    return 1 if problems else 0
