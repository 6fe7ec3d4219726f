#!/usr/bin/env bash
# Outputs are never lost or half-written. Every program that writes a named
# file runs through a table of output forms (no file yet, an existing file, a
# symbolic link to an existing file, standard output) and injected failures
# (none, a bad input, a wrong final digest, a full disk through a file size
# limit, the output naming an input, a kill mid-write). After each run the
# target is either the complete, verified result or exactly what it was, and
# no temporary file is left (after SIGKILL only one whose name marks it).
source "$(dirname "$0")/lib.sh"
B=$PM_BIN
mkiso() { bash "$PM_SRC/tests/fixtures/mkiso.sh" "$@" >/dev/null; }

# Inputs are copies: a run that wrongly wrote over one must not touch the
# fixture cache.
F=$T/in
mkdir -p "$F/a" "$F/b" "$F/pk"
old=$F/old.rpm new=$F/new.rpm next=$F/next.rpm
cp "$(mkrpm -n pmout -v 1.0)" "$old"
cp "$(mkrpm -n pmout -v 1.1)" "$new"
cp "$(mkrpm -n pmout -v 1.2)" "$next"
"$B/pmcreate" -z bzip2 "$old" "$new" "$F/d1.pm" >/dev/null
"$B/pmcreate" -z bzip2 "$new" "$next" "$F/d2.pm" >/dev/null
"$B/pmcreate" -z uncompressed "$old" "$new" "$F/plain.pm" >/dev/null
cp "$old" "$F/a/pmout-1.0-1.noarch.rpm"
cp "$new" "$F/b/pmout-1.1-1.noarch.rpm"
head -c 20000 /dev/urandom > "$F/a/data.bin"
cp "$F/a/data.bin" "$F/b/data.bin"
mkiso -o "$F/a.iso" "$F/a"
mkiso -o "$F/b.iso" "$F/b"
"$B/pmisocreate" "$F/a.iso" "$F/b.iso" "$F/d.pmdi" >/dev/null
"$B/isoshard" make "$F/b.iso" "$F/b.pmsh"
range=$("$B/isoshard" list "$F/b.pmsh" | cut -c1-19)
"$B/isoshard" extract "$F/b.iso" "$range" "$F/pk/$range"
size=$(stat -c %s "$F/b.iso")
past_end=$(printf '%010x:%08x' $((size - 100)) 20000)

# Damaged inputs: cut short; a delta and a delta ISO whose stored result MD5
# is wrong (the rest intact, so that the whole output is written first).
for f in new.rpm d2.pm d1.pm d.pmdi b.pmsh; do
  n=$(stat -c %s "$F/$f")
  head -c $(( n / 2 < 3000 ? n / 2 : 3000 )) "$F/$f" > "$F/cut.$f"
done
head -c 40000 "$F/b.iso" > "$F/cut.b.iso"
python3 - "$F" <<'PY'
import bz2, struct, sys
d = sys.argv[1]
raw = open(d + "/d.pmdi", "rb").read()
body = bytearray(bz2.decompress(raw[8:]))
body[-1] ^= 1
open(d + "/md5.d.pmdi", "wb").write(raw[:8] + bz2.compress(bytes(body)))
pm = bytearray(open(d + "/d1.pm", "rb").read())
# Standard form: lead, signature (104 bytes), header, then the stream.
ne, dl = struct.unpack(">II", pm[96 + 104 + 8:96 + 104 + 16])
start = 96 + 104 + 16 + 16 * ne + dl
s = bytearray(bz2.decompress(pm[start:]))
at = 4
for _ in range(2):  # source NEVR and sequence, both counted
    at += 4 + struct.unpack(">I", s[at:at + 4])[0]
s[at] ^= 1  # first byte of the target MD5
open(d + "/md5.d1.pm", "wb").write(pm[:start] + bz2.compress(bytes(s)))
PY

# One line per program: name, its run with OUT for the output (the last
# argument), the input that "same" points the output at, the damaged run's
# replacement of one argument, and the run with a wrong final digest ("-"
# when the program has no digest to check).
programs=$(cat <<EOF
pmcreate|$B/pmcreate $old $new OUT|$old|$new=$F/cut.new.rpm|-
pmrestore|$B/pmrestore -r $old $F/d1.pm OUT|$old|$F/d1.pm=$F/cut.d1.pm|$F/d1.pm=$F/md5.d1.pm
pmmerge|$B/pmmerge $F/d1.pm $F/d2.pm OUT|$F/d1.pm|$F/d2.pm=$F/cut.d2.pm|-
pmisocreate|$B/pmisocreate $F/a.iso $F/b.iso OUT|$F/b.iso|$F/b.iso=$F/cut.b.iso|-
pmisorestore|$B/pmisorestore $F/a.iso $F/d.pmdi OUT|$F/a.iso|$F/d.pmdi=$F/cut.d.pmdi|$F/d.pmdi=$F/md5.d.pmdi
make|$B/isoshard make $F/b.iso OUT|$F/b.iso|$F/b.iso=$F/cut.b.iso|-
assemble|$B/isoshard assemble $F/b.pmsh $F/pk OUT|$F/b.pmsh|$F/b.pmsh=$F/cut.b.pmsh|-
extract|$B/isoshard extract $F/b.iso $range OUT|$F/b.iso|$range=$past_end|-
EOF
)

# A run's command with OUT replaced and one argument swapped (FROM=TO).
command_for() {
  local cmd=$1 out=$2 swap=${3:-} a args=()
  for a in $cmd; do
    [ -n "$swap" ] && [ "$a" = "${swap%%=*}" ] && a=${swap#*=}
    [ "$a" = OUT ] && a=$out
    args+=("$a")
  done
  printf '%s\n' "${args[@]}"
}

# No temporary file in the target's directory (or just one after SIGKILL).
temps_left() { find "$1" -maxdepth 1 -name '*.pmtmp-*' | wc -l; }

# check PROGRAM FORM FAILURE: one cell of the table.
check() {
  local name=$1 form=$2 failure=$3 line cmd same swap digest
  line=$(grep "^$name|" <<<"$programs")
  IFS='|' read -r _ cmd same swap digest <<<"$line"
  local W=$T/w/$name.$form.$failure
  mkdir -p "$W"
  local target=$W/out arg=$W/out
  case $form in
    new) ;;
    existing) echo "previous contents" > "$target" ;;
    symlink) echo "previous contents" > "$W/real"; ln -s real "$target"; target=$W/real ;;
    stdout) arg=- ;;
  esac
  local before=absent
  [ -e "$target" ] && before=$(md5sum < "$target")
  local run=() st=0
  case $failure in
    none) mapfile -t run < <(command_for "$cmd" "$arg") ;;
    bad) mapfile -t run < <(command_for "$cmd" "$arg" "$swap") ;;
    digest) [ "$digest" = - ] && return 0; mapfile -t run < <(command_for "$cmd" "$arg" "$digest") ;;
    fsize) mapfile -t run < <(command_for "$cmd" "$arg") ;;
    same)
      # The output names an input: directly, through the symlink, or as
      # standard output appending to it.
      cp "$same" "$W/input.copy"
      case $form in
        symlink) rm -f "$W/out"; ln -s "$same" "$W/out" ;;
        stdout) ;;
        *) arg=$same ;;
      esac
      mapfile -t run < <(command_for "$cmd" "$arg")
      if [ "$form" = stdout ]; then "${run[@]}" >>"$same" 2>"$W/err" || st=$?
      else "${run[@]}" >"$W/stdout" 2>"$W/err" || st=$?; fi
      [ "$st" = 1 ] || fail "$name $form same: status $st"
      grep -q "is the same file as input" "$W/err" || fail "$name $form same: $(cat "$W/err")"
      cmp -s "$same" "$W/input.copy" || fail "$name $form same: the input changed"
      [ "$(temps_left "$(dirname "$same")")" = 0 ] || fail "$name $form same: temporary file left"
      return 0 ;;
  esac
  if [ "$form" = stdout ]; then
    if [ "$failure" = fsize ]; then
      (trap '' XFSZ; ulimit -f 1; "${run[@]}" >"$W/out" 2>"$W/err") || st=$?
    else
      "${run[@]}" >"$W/out" 2>"$W/err" || st=$?
    fi
  elif [ "$failure" = fsize ]; then
    (trap '' XFSZ; ulimit -f 1; "${run[@]}" >"$W/stdout" 2>"$W/err") || st=$?
  else
    "${run[@]}" >"$W/stdout" 2>"$W/err" || st=$?
  fi
  local what="$name $form $failure"
  if [ "$failure" = none ]; then
    [ "$st" = 0 ] || fail "$what: status $st ($(cat "$W/err"))"
    cmp -s "$target" "$T/expect.$name" || fail "$what: result differs"
  else
    [ "$st" = 1 ] || fail "$what: status $st ($(cat "$W/err"))"
    if [ "$form" != stdout ]; then
      local after=absent
      [ -e "$target" ] && after=$(md5sum < "$target")
      [ "$after" = "$before" ] || fail "$what: the target changed"
    fi
  fi
  [ "$(temps_left "$W")" = 0 ] || fail "$what: temporary file left"
  [ "$form" != symlink ] || [ -L "$W/out" ] || fail "$what: the symbolic link was replaced"
}

# The expected results: the rebuilt package and image are the real ones.
while IFS='|' read -r name cmd _; do
  mapfile -t run < <(command_for "$cmd" "$T/expect.$name")
  "${run[@]}" >/dev/null || fail "$name: reference run"
done <<<"$programs"
cmp -s "$T/expect.pmrestore" "$new" || fail "pmrestore: rebuilt package differs"
cmp -s "$T/expect.pmisorestore" "$F/b.iso" || fail "pmisorestore: rebuilt image differs"
cmp -s "$T/expect.extract" "$F/pk/$range" || fail "extract: package differs"
for name in $(cut -d'|' -f1 <<<"$programs"); do
  # A 1 KiB file size limit must cut the output short.
  [ "$(stat -c %s "$T/expect.$name")" -gt 1024 ] || fail "$name: output too small for the limit"
done

for name in $(cut -d'|' -f1 <<<"$programs"); do
  for form in new existing symlink stdout; do
    for failure in none bad digest fsize same; do
      check "$name" "$form" "$failure"
    done
  done
done

# Killed mid-write: pmrestore reads the delta from a pipe that stops short of
# its end, so it blocks with its output half written. SIGKILL leaves the
# target as it was and one temporary file named as such; SIGTERM removes it.
for sig in KILL TERM; do
  W=$T/w/kill.$sig
  mkdir -p "$W"
  echo "previous contents" > "$W/out"
  mkfifo "$W/fifo"
  "$B/pmrestore" -r "$old" - "$W/out" <"$W/fifo" >/dev/null 2>&1 &
  pid=$!
  exec 3>"$W/fifo"
  head -c $(($(stat -c %s "$F/plain.pm") - 16)) "$F/plain.pm" >&3
  for _ in $(seq 600); do
    [ "$(temps_left "$W")" = 1 ] && break
    sleep 0.1
  done
  [ "$(temps_left "$W")" = 1 ] || fail "$sig: pmrestore never opened its output"
  kill -"$sig" "$pid"
  wait "$pid" || true
  exec 3>&-
  [ "$(cat "$W/out")" = "previous contents" ] || fail "$sig: the target changed"
  want=0; [ $sig = KILL ] && want=1
  [ "$(temps_left "$W")" = $want ] || fail "$sig: $(temps_left "$W") temporary files left"
done
# Standard output opened for appending cannot take a delta's signature
# rewrite: refused like a pipe, before anything is written.
echo "previous contents" > "$T/appended"
st=0
"$B/pmcreate" "$old" "$new" - >>"$T/appended" 2>"$T/append.err" || st=$?
[ "$st" = 1 ] && [ "$(cat "$T/append.err")" = "sig seek failed" ] || fail "append: $st $(cat "$T/append.err")"
[ "$(cat "$T/appended")" = "previous contents" ] || fail "append: the file changed"

# Messages in the order they were made, with both streams in one file.
"$B/pmcreate" -v "$old" "$F/cut.new.rpm" "$T/o.pm" >"$T/both" 2>&1 && fail "cut package accepted"
[ "$(tail -1 "$T/both")" = "could not read signature header" ] || fail "order: $(cat "$T/both")"
[ "$(wc -l < "$T/both")" -gt 1 ] || fail "order: no verbose line before the error"

echo ok
