# pmrepo on two small snapshots of real packages: pairing, the index, reuse
# on a re-run, resuming an interrupted run, and apply from the old files and
# from a private package database; every rebuilt package is compared byte
# for byte with the real one.
source "$(dirname "$0")/lib.sh"
repo=$PM_BIN/pmrepo
bash "$PM_SRC/tests/fixtures/mksnapshots.sh" "$T/snap" "$T/root" "$PM_FIXTURES"
old=$T/snap/old new=$T/snap/new

# jq-free look at the index: prints one line per entry, "file reason" for
# skips and "file made old-nevra" for deltas.
summarize() {
  python3 - "$1" <<'PY'
import json, sys
ix = json.load(open(sys.argv[1]))
for d in ix["deltas"]:
    print(d["file"], "made", d["old"]["nevra"], d["kind"])
for s in ix["skipped"]:
    key = s.get("file") or (s["new"]["nevra"] if "new" in s else s["path"].rsplit("/", 1)[-1])
    print(key, s["reason"])
PY
}

st=0
"$repo" make -j 4 "$old" "$new" "$T/out" >"$T/make.out" 2>"$T/make.err" || st=$?
[ "$st" = 1 ] || fail "make with a damaged package exited $st, wanted 1"
grep -q "pbad-1.0-1.noarch -> pbad-1.1-1.noarch: " "$T/make.err" || fail "damaged pair not reported: $(cat "$T/make.err")"
grep -q "junk.rpm: not a rpm" "$T/make.err" || fail "junk file not reported"
summarize "$T/out/index.json" | sort > "$T/got"
sort > "$T/want" <<'EOF'
pa-1.0-1_1.1-1.noarch.pmr made pa-1.0-1.noarch standard
pa-1.0-1_1.1-1.src.pmr made pa-1.0-1.src standard
pb-1.0-1_1.1-1.noarch.pmr made pb-1.0-1.noarch standard
p-c-1.10-1_1.11-1.noarch.pmr made p-c-1.10-1.noarch standard
pe-1:0.5-1_1:0.6-1.noarch.pmr made pe-1:0.5-1.noarch standard
pw-1.0-1_1.1-1.noarch.pmr not worth it
pbad-1.0-1_1.1-1.noarch.pmr failed
pnew-1.0-1.noarch no older version
junk.rpm not a usable package
EOF
diff "$T/want" "$T/got" >&2 || fail "index entries differ"
ls "$T/out"/*.pmr | xargs -n1 basename | sort > "$T/files"
summarize "$T/out/index.json" | awk '$2 == "made" { print $1 }' | sort | diff - "$T/files" >&2 ||
  fail "delta files are not the index's"
# Sizes and digests in the index are the files'; every sequence is accepted
# by pmrestore -s against its old package.
python3 - "$T/out" "$old" "$PM_BIN/pmrestore" <<'PY' || fail "index does not describe its files"
import glob, hashlib, json, os, subprocess, sys
out, old, restore = sys.argv[1:]
ix = json.load(open(out + "/index.json"))
for d in ix["deltas"]:
    data = open(os.path.join(out, d["file"]), "rb").read()
    assert len(data) == d["size"] and hashlib.sha256(data).hexdigest() == d["sha256"], d["file"]
    oldpkg = glob.glob(os.path.join(old, d["old"]["file"]))[0]
    assert hashlib.sha256(open(oldpkg, "rb").read()).hexdigest() == d["old"]["sha256"]
    subprocess.run([restore, "-r", oldpkg, "-s", d["sequence"]], check=True)
PY

# Apply from the old files: every delta rebuilds its package exactly.
"$repo" apply -j 3 --old "$old" "$T/out/index.json" "$T/out" "$T/files.out" >"$T/apply.out" ||
  fail "apply --old: $(cat "$T/apply.out")"
grep -q "^rebuilt  *5$" "$T/apply.out" || fail "apply --old rebuilt: $(cat "$T/apply.out")"
n=0
for f in "$T/files.out"/*.rpm; do
  cmp "$f" "$(find "$new" -name "$(basename "$f")")" || fail "$(basename "$f") rebuilt differently"
  n=$((n + 1))
done
[ "$n" = 5 ] || fail "$n packages rebuilt, wanted 5"

# A re-run makes nothing and changes no delta; the failed pair is tried again.
touch -d @0 "$T/out"/*.pmr
cp "$T/out/index.json" "$T/index.first"
"$repo" make -j 4 "$old" "$new" "$T/out" >"$T/make2.out" 2>/dev/null || true
grep -q "made by this run  *0$" "$T/make2.out" || fail "re-run made deltas: $(cat "$T/make2.out")"
cmp "$T/index.first" "$T/out/index.json" || fail "re-run changed the index"
[ -z "$(find "$T/out" -name '*.pmr' -newermt @1)" ] || fail "re-run rewrote deltas"

# A package that left the new snapshot takes its delta with it.
mv "$new"/p-c-1.11-*.rpm "$T/"
"$repo" make -j 4 "$old" "$new" "$T/out" >/dev/null 2>&1 || true
[ ! -e "$T/out/p-c-1.10-1_1.11-1.noarch.pmr" ] || fail "stale delta left behind"
mv "$T"/p-c-1.11-*.rpm "$new/"
"$repo" make -j 4 "$old" "$new" "$T/out" >/dev/null 2>&1 || true
cmp "$T/index.first" "$T/out/index.json" || fail "index not back to the first after the package returned"

# An interrupted run resumes: pmrepo is killed once its first pair is done;
# the next run keeps that pair, makes the rest and ends with the same index
# and the same deltas.
"$repo" make -j 1 "$old" "$new" "$T/int" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 3000); do
  [ -n "$(ls "$T/int/.pmrepo/done" 2>/dev/null)" ] && break
  sleep 0.01
done
kill -9 "$pid" 2>/dev/null || fail "make ended before it could be interrupted"
wait "$pid" 2>/dev/null || true
[ ! -e "$T/int/index.json" ] || fail "interrupted run wrote an index"
"$repo" make -j 1 "$old" "$new" "$T/int" >"$T/int.out" 2>/dev/null || true
grep -q "kept from earlier runs  *[1-4]$" "$T/int.out" || fail "resumed run kept nothing: $(cat "$T/int.out")"
cmp "$T/index.first" "$T/int/index.json" || fail "resumed run's index differs"
for f in "$T/out"/*.pmr; do cmp "$f" "$T/int/$(basename "$f")" || fail "resumed $(basename "$f") differs"; done
[ -z "$(ls -A "$T/int/.pmrepo/tmp")" ] || fail "temporary files left: $(ls "$T/int/.pmrepo/tmp")"

# Package-only deltas, made with a memory budget, rebuild from the files too.
"$repo" make -r --memory 16M -j 4 "$old" "$new" "$T/rout" >/dev/null 2>&1 || true
grep -q '"kind": "rpm-only"' "$T/rout/index.json" || fail "-r made no package-only deltas"
grep -q '"memory": "16M"' "$T/rout/index.json" || fail "--memory not in the index's options"
"$repo" apply --old "$old" "$T/rout/index.json" "$T/rout" "$T/rfiles" >"$T/rapply.out" ||
  fail "apply of -r deltas: $(cat "$T/rapply.out")"
for f in "$T/rfiles"/*.rpm; do
  cmp "$f" "$(find "$new" -name "$(basename "$f")")" || fail "-r: $(basename "$f") rebuilt differently"
done

# Apply from a private package database: the installed old packages give
# their packages; source packages and what is not installed are reported.
private_rpmdb
rpm_install "$old"/pa-1.0-1.*.rpm "$old"/pb-1.0-1.*.rpm "$old"/pe-0.5-1.*.rpm
rpm -q pa 2>/dev/null | grep -q pa-1.0 || fail "private database setup"
"$repo" apply -j 2 "$T/out/index.json" "$T/out" "$T/inst.out" >"$T/inst.txt" 2>&1 ||
  fail "apply from the database: $(cat "$T/inst.txt")"
for want in "rebuilt pa-1.1-1.noarch from pa-1.0-1.noarch (installed)" \
            "rebuilt pb-1.1-1.noarch from pb-1.0-1.noarch (installed)" \
            "rebuilt pe-1:0.6-1.noarch from pe-1:0.5-1.noarch (installed)" \
            "not rebuilt p-c-1.11-1.noarch: old package neither installed nor under --old"; do
  grep -qF "$want" "$T/inst.txt" || fail "missing '$want' in: $(cat "$T/inst.txt")"
done
for f in "$T/inst.out"/*.rpm; do
  cmp "$f" "$(find "$new" -name "$(basename "$f")")" || fail "installed: $(basename "$f") rebuilt differently"
done
[ "$(ls "$T/inst.out" | wc -l)" = 3 ] || fail "installed mode rebuilt $(ls "$T/inst.out")"

# --dbpath names another database, for pmrepo's own look-up and for
# pmrestore's: only what is installed there is rebuilt.
rpm --dbpath "$T/db2" --initdb
rpm --dbpath "$T/db2" -i --nodeps "$old"/p-c-1.10-1.*.rpm 2>"$T/.rpmerr" || fail "rpm -i: $(cat "$T/.rpmerr")"
"$repo" apply --dbpath "$T/db2" "$T/out/index.json" "$T/out" "$T/db2.out" >"$T/db2.txt" 2>&1 ||
  fail "apply --dbpath: $(cat "$T/db2.txt")"
grep -qF "rebuilt p-c-1.11-1.noarch from p-c-1.10-1.noarch (installed)" "$T/db2.txt" || fail "--dbpath: $(cat "$T/db2.txt")"
[ "$(ls "$T/db2.out")" = "$(cd "$new" && ls p-c-1.11-*.rpm)" ] || fail "--dbpath rebuilt $(ls "$T/db2.out")"
cmp "$T/db2.out"/*.rpm "$new"/p-c-1.11-*.rpm || fail "--dbpath: rebuilt package differs"

# A delta that is not the one the index lists is not applied.
cp -r "$T/out" "$T/bad"
printf 'X' | dd of="$T/bad/p-c-1.10-1_1.11-1.noarch.pmr" bs=1 seek=200 conv=notrunc status=none
"$repo" apply --old "$old" "$T/bad/index.json" "$T/bad" "$T/bad.out" >"$T/bad.txt" 2>&1 || true
grep -qF "not rebuilt p-c-1.11-1.noarch: delta p-c-1.10-1_1.11-1.noarch.pmr missing or not the one the index lists" \
  "$T/bad.txt" || fail "damaged delta: $(cat "$T/bad.txt")"

# Command lines and a hostile index.
expect_fail 1 'pmrepo: -j wants a whole number from 1 to 4096, not "0"' "$repo" make -j 0 "$old" "$new" "$T/x"
expect_fail 1 'pmrepo: --max-ratio wants a number above 0 and at most 1, not "1.5x"' \
  "$repo" make --max-ratio 1.5x "$old" "$new" "$T/x"
python3 - "$T/out/index.json" "$T/evil.json" <<'PY'
import json, sys
ix = json.load(open(sys.argv[1]))
ix["deltas"][0]["new"]["file"] = "../../etc/passwd"
json.dump(ix, open(sys.argv[2], "w"))
PY
expect_fail 1 "$T/evil.json: bad index: package file name is not a plain name" \
  "$repo" apply --old "$old" "$T/evil.json" "$T/out" "$T/x"
echo ok
