"""Reads memcheck's XML report and fails on the errors that involve the module.

The interpreter and NumPy have findings of their own under memcheck (memory
kept until exit, reads of uninitialised padding in their SIMD code); they
are neither ours to mend nor stable across versions, so suppression files
for them would rot.  An error counts when any frame of any of its stacks
(where it happened, where the block was allocated or freed) lies in the
module's shared object.  Leaks count when definitely or indirectly lost.

    python valgrind_report.py REPORT.xml
"""

import sys
import xml.etree.ElementTree as ET

MODULE = "deconvolution"
LEAKS_THAT_COUNT = {"Leak_DefinitelyLost", "Leak_IndirectlyLost"}


def frames(error):
    for stack in error.iter("stack"):
        for frame in stack.iter("frame"):
            yield {child.tag: child.text for child in frame}


def text(error):
    what = error.find("what")
    if what is None:
        what = error.find("xwhat/text")
    return what.text if what is not None else "?"


def main(path):
    root = ET.parse(path).getroot()
    status = root.find("status/state")
    errors = root.findall("error")
    ours = []
    for error in errors:
        kind = error.findtext("kind")
        if kind.startswith("Leak_") and kind not in LEAKS_THAT_COUNT:
            continue
        if any(MODULE in (f.get("obj") or "") for f in frames(error)):
            ours.append(error)
    print(f"memcheck: {len(errors)} reports in all, {len(ours)} involving the module"
          f" (run {'finished' if status is not None else 'unfinished'})")
    for error in ours:
        print(f"\n{error.findtext('kind')}: {text(error)}")
        for f in frames(error):
            where = f.get("fn") or "?"
            if f.get("file"):
                where += f" ({f.get('file')}:{f.get('line')})"
            print(f"    {where}  [{f.get('obj')}]")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
