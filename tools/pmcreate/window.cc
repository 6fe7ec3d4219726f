#include "window.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "fatal.h"

namespace pm {

namespace {

constexpr const char* kAddFailed = "could not create compressed add block\n";
constexpr const char* kInFailed = "could not create indata block\n";

// Tops the new window up from the pending block, then from the reader.
void fill_new(windowstate& ws) {
  while (ws.newfill < ws.size && !ws.newend) {
    uint32_t room = ws.size - ws.newfill;
    unsigned char* at = ws.newwin.get() + ws.newfill;
    if (ws.pendinglen > 0) {
      size_t k = std::min<size_t>(room, ws.pendinglen);
      memcpy(at, ws.pending, k);
      ws.pending += k;
      ws.pendinglen -= k;
      ws.newfill += uint32_t(k);
      continue;
    }
    int n = ws.newsrc->read(ws.newsrc, at, int(room));
    if (n < 0) fatal("payload read failed\n");
    if (n == 0) ws.newend = true;
    ws.newfill += uint32_t(n);
  }
}

void record(windowstate& ws, const diffinstr& d) {
  if (!ws.instr.empty()) {
    diffinstr& last = ws.instr.back();
    if (last.extralen == 0 && d.copyoff == last.copyoff + last.copylen) {
      last.copylen += d.copylen;
      last.extralen = d.extralen;
      last.extraoff = d.extraoff;
      return;
    }
  }
  if (d.copylen == 0 && d.extralen == 0) return;
  try {
    ws.instr.push_back(d);
  } catch (const std::bad_alloc&) {
    fatal("out of memory\n");
  }
}

// One step of the diff on the two windows, with its output written out.
void step(windowstate& ws) {
  diffinstr d;
  mkdiff_step(ws.diff.get(), ws.oldwin.get(), ws.oldfill, ws.newwin.get(), ws.newfill, &d,
              &ws.scan, &ws.lastpos, &ws.lastscan);
  uint32_t c = d.copylen, e = d.extralen, x = d.extraoff, o = d.copyoff;
  if (c > 0 && !ws.oldend && (ws.lastscan == ws.newfill || o + c == ws.oldfill)) {
    // The copy runs into the end of a window: leave the literal bytes for
    // the next step, which continues the copy with more data in view.
    e = 0;
    ws.lastscan = ws.scan = x;
    ws.lastpos = o + c;
  } else if (c == 0 && ws.lastscan == ws.newfill &&
             uint64_t(ws.lastpos) + ws.oldbase < uint64_t(ws.lastscan) + ws.newbase) {
    // Nothing matched up to the end of the new window and the old side lags
    // behind: let the old window move on.
    ws.lastpos = ws.oldfill;
  }
  if (e > 0) ws.inw->write(ws.newwin.get() + x, e);
  if (c > 0 && ws.addw)
    mkdiff_add_bytes(ws.oldwin.get() + o, ws.newwin.get() + x - c, c,
                     [&ws](const unsigned char* p, size_t k) { ws.addw->write(p, k); });
  record(ws, diffinstr{c, e, x + ws.newbase, o + ws.oldbase});
}

bool new_done(const windowstate& ws) { return ws.lastscan == ws.newfill && ws.newend; }

}  // namespace

void window_setup(windowstate& ws, uint32_t size, cfile* newsrc, const unsigned char* pending,
                  size_t pendinglen, bool exact, int addcomp) {
  ws.size = size;
  ws.oldwin.reset(static_cast<unsigned char*>(memalloc(size)));
  ws.newwin.reset(static_cast<unsigned char*>(memalloc(size)));
  ws.newsrc = newsrc;
  ws.pending = pending;
  ws.pendinglen = pendinglen;
  if (!exact) ws.addw.emplace(addcomp, kAddFailed);
  ws.inw.emplace(CFILE_Z_NONE, kInFailed);
  ws.diff.reset(mkdiff_stepinit(exact ? MKDIFF_HASH | MKDIFF_EXACT : MKDIFF_HASH));
  if (!ws.diff) fatal("out of memory\n");
}

void windowfeed(windowstate& ws, const unsigned char* bytes, size_t len) {
  const uint32_t w = ws.size, quarter = w / 4, half = w / 2;
  if (new_done(ws)) {
    ws.oldbase += ws.oldfill + uint32_t(len);
    ws.oldfill = 0;
    return;
  }
  for (;;) {
    // The diff runs only on a full old window, or on what there is once
    // all old data has come.
    if (ws.oldfill < w && !ws.oldend) {
      size_t k = std::min<size_t>(len, w - ws.oldfill);
      if (k > 0) memcpy(ws.oldwin.get() + ws.oldfill, bytes, k);
      ws.oldfill += uint32_t(k);
      bytes += k;
      len -= k;
      if (ws.oldfill < w) return;
    }
    fill_new(ws);
    if (ws.lastscan != ws.newfill) step(ws);

    // The new window keeps the bytes from lastscan on.
    if (ws.lastscan > quarter && !ws.newend) {
      memmove(ws.newwin.get(), ws.newwin.get() + ws.lastscan, ws.newfill - ws.lastscan);
      ws.newfill -= ws.lastscan;
      ws.newbase += ws.lastscan;
      ws.scan -= ws.lastscan;
      ws.lastscan = 0;
    }
    // The old window keeps a quarter window behind the copy position, or
    // nothing when it lags more than a window behind the new position.
    if (ws.lastpos > half && !ws.oldend) {
      bool lagging =
          uint64_t(ws.lastpos) + w + ws.oldbase < uint64_t(ws.lastscan) + ws.newbase;
      uint32_t d = lagging ? ws.lastpos : ws.lastpos - quarter;
      memmove(ws.oldwin.get(), ws.oldwin.get() + d, ws.oldfill - d);
      ws.oldfill -= d;
      ws.oldbase += d;
      ws.lastpos -= d;
      mkdiff_stepreset(ws.diff.get());
    }
    if (new_done(ws)) {
      ws.oldbase += ws.oldfill + uint32_t(len);
      ws.oldfill = 0;
      mkdiff_stepreset(ws.diff.get());
      return;
    }
  }
}

void window_finish(windowstate& ws, windowresult& r) {
  ws.oldend = true;
  windowfeed(ws, nullptr, 0);
  r = windowresult{};
  if (ws.addw) r.addblk = ws.addw->finish_vector();
  r.indata = ws.inw->finish(&r.inlen);
  r.instr = std::move(ws.instr);
  ws.instr = {};
  ws.diff.reset();
}

}  // namespace pm
