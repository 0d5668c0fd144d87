#!/bin/sh
# mcard export --report: report.json and report.html name every file the
# export wrote with its size, times and a digest that matches the file,
# per camera the stretches exported and the gaps between them (between
# files, and pauses a file bridges); the HTML
# parses, has one table per camera and no script; a link planted at the
# report's name is replaced, never followed. Arguments: mcard, mkcard.
set -u
mcard=$1
mkcard=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Two cameras, two recordings of 7 s each, 60 s apart (two files each) or
# 20 s apart (one file each, bridging the pause); 2024-03-05 07:08:08 UTC is
# 02:08:08 in New York.
for gap in 60 20; do
rm -rf "$work/out"
"$mkcard" "$work/card.img" --camera 11111111 --camera 22222222 --recordings 2 --length 7 --segment 10 --gap $gap \
  --start 1709622488 --no-snapshots >/dev/null 2>&1 || fail "mkcard failed"
mkdir "$work/out"
echo keep >"$work/target"
ln -s "$work/target" "$work/out/report.html"
TZ=America/New_York "$mcard" export --out "$work/out" --card "$work/card.img" --report >"$work/stdout" 2>"$work/err" ||
  fail "export: $(cat "$work/err")"
grep -q '^Wrote report.html and report.json' "$work/stdout" || fail "summary: $(cat "$work/stdout")"
[ "$(cat "$work/target")" = keep ] || fail "the link's target was written"
[ -f "$work/out/report.html" ] && [ ! -L "$work/out/report.html" ] || fail "report.html is not a file"
leftover=$(find "$work/out" -maxdepth 1 -name '.*tmp')
[ -z "$leftover" ] || fail "temporaries left: $leftover"

/usr/bin/python3 - "$work/out" "$gap" <<'PY' || fail "the report does not hold what was written ($gap s apart)"
import hashlib, html.parser, json, os, subprocess, sys
out = sys.argv[1]
second = {"60": "07:09:15", "20": "07:08:35"}[sys.argv[2]]
per_file = {"60": [7.0, 7.0], "20": [14.0]}[sys.argv[2]]  # recorded, the pause left out
rep = json.load(open(os.path.join(out, "report.json")))
assert rep["device"].endswith("card.img"), rep["device"]
assert rep["program"].startswith("mcard "), rep["program"]
assert rep["exported_utc"].endswith("Z") and rep["exported_local"][-6:] in ("-05:00", "-04:00"), rep
assert rep["selection"]["cameras"] == "all", rep["selection"]
assert all(v == 0 for v in rep["damage"].values()), rep["damage"]
on_disk = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs if f.endswith(".mp4"))
listed = sorted(f["name"] for c in rep["cameras"] for f in c["files"])
assert listed == on_disk and len(listed) == 2 * len(per_file), (listed, on_disk)
end = second[:-2] + "%02d" % (int(second[-2:]) + 7)
for cam in rep["cameras"]:
    assert [(r["from_utc"], r["to_utc"]) for r in cam["ranges"]] == [
        ("2024-03-05T07:08:08Z", "2024-03-05T07:08:15Z"), ("2024-03-05T%sZ" % second, "2024-03-05T%sZ" % end)], cam["ranges"]
    assert cam["ranges"][0]["from_local"] == "2024-03-05T02:08:08-05:00", cam["ranges"]
    assert [(g["from_utc"], g["to_utc"]) for g in cam["gaps"]] == [("2024-03-05T07:08:15Z", "2024-03-05T%sZ" % second)]
    assert [f["duration_s"] for f in cam["files"]] == per_file, cam["files"]
    assert cam["files"][-1]["end_utc"] == cam["ranges"][-1]["to_utc"], cam["files"]
    for f in cam["files"]:
        path = os.path.join(out, f["name"])
        assert f["size"] == os.path.getsize(path), f
        assert f["digest_algorithm"] == "xxh128", f
        got = subprocess.run(["xxh128sum", path], capture_output=True, text=True, check=True).stdout.split()[0]
        assert got == f["digest"], (f["name"], got, f["digest"])
        assert f["start_local"].endswith("-05:00") and f["start_utc"].endswith("Z"), f

class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tables, self.rows, self.cells, self.scripts, self.stack = 0, [], None, 0, []
    def handle_starttag(self, tag, attrs):
        if tag not in ("meta", "br"): self.stack.append(tag)
        self.tables += tag == "table"
        self.scripts += tag == "script"
        if tag == "tr": self.cells = []
    def handle_endtag(self, tag):
        assert self.stack and self.stack.pop() == tag, ("unbalanced", tag)
        if tag == "tr": self.rows.append(self.cells); self.cells = None
    def handle_data(self, data):
        if self.cells is not None and self.stack and self.stack[-1] in ("td", "th"): self.cells.append(data)
page = Page()
page.feed(open(os.path.join(out, "report.html"), encoding="utf-8").read())
page.close()
assert not page.stack and page.scripts == 0, (page.stack, page.scripts)
assert page.tables == 1 + len(rep["cameras"]), page.tables
for cam in rep["cameras"]:
    for f in cam["files"]:
        row = [r for r in page.rows if r and r[0] == f["name"]]
        assert len(row) == 1, f["name"]
        assert row[0][1:7] == [str(f["size"]), "%.3f" % f["duration_s"], f["start_local"], f["end_local"], f["start_utc"], f["end_utc"]], row
        assert row[0][7] == "xxh128 " + f["digest"], row
PY
done
echo ok
