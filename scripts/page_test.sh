#!/usr/bin/env bash
# The embedded page in a real browser: writes the page exactly as the
# launcher assembles it (and once more with a news file of awkward texts),
# installs the pinned test packages when they are missing or stale, and runs
# Node's test runner against Debian's chromium. Leaves a JUnit report, one
# case per test, for the run's summary, and the screenshots of every view.
#
# Usage: page_test.sh VURO_PAGE REPORT.xml SHOTS_DIR
set -euo pipefail

if [ "$#" -ne 3 ]; then
    echo "usage: page_test.sh VURO_PAGE REPORT.xml SHOTS_DIR" >&2
    exit 2
fi
# Absolute paths: the test runner runs from the tests' own folder.
vuro_page="$(realpath "$1")"
report="$(realpath -m "$2")"
shots="$(realpath -m "$3")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tests="$here/../tests/page"

# A stale report must not count as this run's.
rm -f "$report"
mkdir -p "$(dirname "$report")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$vuro_page" "$work/page.html"
"$vuro_page" "$work/escape.html" "$tests/escape-news.json"

bash "$here/page_packages.sh"

rm -rf "$shots"
mkdir -p "$shots"
cd "$tests"
VURO_PAGE_HTML="$work/page.html" VURO_PAGE_ESCAPE_HTML="$work/escape.html" VURO_PAGE_SHOTS="$shots" \
    node --test --test-concurrency=3 \
    --test-reporter=spec --test-reporter-destination=stdout \
    --test-reporter=junit --test-reporter-destination="$report" \
    a11y.test.mjs fonts.test.mjs input.test.mjs load.test.mjs views.test.mjs
