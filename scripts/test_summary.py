#!/usr/bin/env python3
"""Adds up one test run: the ctest JUnit reports given on the command line
and the GoogleTest XML reports that the test programs left beside them.

A ctest test whose program wrote a GoogleTest report counts as its cases;
any other ctest test (a script, or a program that died before writing its
report) counts as one case with ctest's verdict. A program that failed
although all its cases passed (a crash at exit, say) adds one failure.

Usage: test_summary.py LABEL=ctest-junit.xml:gtest-dir [...]
Prints one line per failure, then "N passed, N failed[, N skipped]"."""
import os
import sys
import xml.etree.ElementTree as ET


def gtest_counts(path):
    root = ET.parse(path).getroot()
    passed = failed = skipped = 0
    failures = []
    for case in root.iter("testcase"):
        if case.get("status") == "notrun" or case.find("skipped") is not None or case.get("result") == "skipped":
            skipped += 1
        elif case.find("failure") is not None:
            failed += 1
            failures.append("%s.%s" % (case.get("classname"), case.get("name")))
        else:
            passed += 1
    return passed, failed, skipped, failures


def main(args):
    total = [0, 0, 0]
    lines = []
    for arg in args:
        label, _, rest = arg.partition("=")
        junit, _, gdir = rest.rpartition(":")
        if not os.path.exists(junit):
            total[1] += 1
            lines.append("%s: no ctest report (%s)" % (label, junit))
            continue
        for case in ET.parse(junit).getroot().iter("testcase"):
            name = case.get("name")
            ok = case.get("status", "run") != "fail" and case.find("failure") is None and case.find("error") is None
            if case.get("status") in ("notrun", "disabled") or case.find("skipped") is not None:
                total[2] += 1
                continue
            report = os.path.join(gdir, name + ".xml")
            if os.path.exists(report):
                p, f, s, failures = gtest_counts(report)
                total[0] += p
                total[1] += f
                total[2] += s
                lines += ["%s: %s: %s" % (label, name, x) for x in failures]
                if not ok and f == 0:
                    total[1] += 1
                    lines.append("%s: %s: program failed outside its test cases" % (label, name))
            else:
                total[0 if ok else 1] += 1
                if not ok:
                    lines.append("%s: %s" % (label, name))
    for line in lines:
        print("FAILED:", line)
    summary = "%d passed, %d failed" % (total[0], total[1])
    if total[2]:
        summary += ", %d skipped" % total[2]
    print(summary)
    return 0 if total[1] == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
