#include "members.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "fatal.h"
#include "pakmorph_format.h"
#include "seq.h"

namespace pm {

namespace {

uint64_t pad4(uint64_t n) { return (4 - n % 4) % 4; }

// Whether the entry whose header and name start at `entry` ends the archive.
bool is_trailer(const unsigned char* entry, const cpio_header& ch) {
  return ch.namesize == 11 && memcmp(entry + kCpioHeaderLen, "TRAILER!!!", 11) == 0;
}

// Whether an entry's data may be a member: a regular file of a compressed
// stream's length at least.
bool may_be_member(const cpio_header& ch) {
  return (ch.mode & kModeTypeMask) == kModeRegular && ch.filesize >= kMinMemberLen;
}

// The member of a file the finder reproduced: its stored bytes at inoff in
// the archive, its contents (the caller writes them) at outoff in the output.
void add_member(std::vector<srcmember>& src, std::vector<tgtmember>& tgt, uint64_t inoff,
                uint32_t complen, uint64_t outoff, member_found& found) {
  const auto explen = uint32_t(found.contents.size());
  src.push_back({uint32_t(inoff), complen, explen, method_kind(found.method)});
  tgt.push_back({uint32_t(outoff), explen, complen, found.method, std::move(found.params)});
}

// Streaming, members are expanded only while the output stays below this,
// so that the rest of an archive of up to 2 GiB still fits 32-bit offsets.
constexpr uint64_t kStreamExpandBelow = uint64_t(1) << 31;

}  // namespace

member_expansion expand_members(const databuf& in, size_t start, finder_budget& budget) {
  member_expansion out;
  // An archive this walk cannot follow keeps its files as bytes.
  auto none = [] { return member_expansion{}; };
  const unsigned char* p = in.bytes();
  const size_t len = size_t(in.len);
  size_t done = 0;  // input bytes already copied to out.data
  size_t at = start;
  for (;;) {
    if (len - at < kCpioHeaderLen) return none();
    cpio_header ch;
    if (!cpio_read_header(p + at, ch)) return none();
    const uint64_t namelen = cpio_padded_namelen(ch.namesize);
    const uint64_t dataat = at + kCpioHeaderLen + namelen;
    if (dataat > len || len - dataat < ch.filesize) return none();
    if (is_trailer(p + at, ch)) break;
    at = size_t(dataat + ch.filesize + pad4(ch.filesize));
    if (!may_be_member(ch)) continue;
    std::span<const unsigned char> file(p + dataat, ch.filesize);
    if (!member_sniff(file)) continue;
    std::optional<member_found> found = recomp_find(file, budget);
    if (!found) continue;
    // The expanded data keep to 32-bit offsets.
    if (out.data.len + (dataat - done) + found->contents.size() + (len - dataat) > kMaxPayloadLen)
      continue;
    bufappend(out.data, p + done, size_t(dataat - done));
    add_member(out.src, out.tgt, dataat, ch.filesize, out.data.len, *found);
    bufappend(out.data, found->contents.data(), found->contents.size());
    done = size_t(dataat + ch.filesize);
  }
  bufappend(out.data, p + done, len - done);
  return out;
}

member_streamer::member_streamer(uint64_t prefix, uint64_t max_member, sink_fn sink)
    : st_(prefix ? state::kPrefix : state::kHeader),
      left_(prefix ? prefix : kCpioHeaderLen),
      max_member_(max_member),
      sink_(std::move(sink)) {
  budget_.max_expanded = max_member;
}

void member_streamer::emit(const unsigned char* p, size_t n) {
  if (n == 0) return;
  if (out_ + n > kMaxPayloadLen) fatal("expanded compressed files exceed 4 GiB\n");
  out_ += n;
  sink_(p, n);
}

void member_streamer::put(const unsigned char* p, size_t n) {
  while (n > 0) {
    if (st_ == state::kPass) {
      in_ += n;
      emit(p, n);
      return;
    }
    const size_t k = size_t(std::min<uint64_t>(left_, n));
    in_ += k;
    if (st_ == state::kHeader || st_ == state::kName || st_ == state::kHold) hold_.insert(hold_.end(), p, p + k);
    else emit(p, k);
    p += k;
    n -= k;
    left_ -= k;
    if (left_ > 0) continue;
    switch (st_) {
      case state::kPrefix:
      case state::kData:
        st_ = state::kHeader;
        left_ = kCpioHeaderLen;
        break;
      case state::kHeader:
        if (!cpio_read_header(hold_.data(), ch_)) {
          st_ = state::kPass;
          emit(hold_.data(), hold_.size());
          hold_.clear();
          break;
        }
        st_ = state::kName;
        left_ = cpio_padded_namelen(ch_.namesize);
        if (left_ == 0) header_done();
        break;
      case state::kName:
        header_done();
        break;
      case state::kHold:
        file_done();
        break;
      case state::kPass:
        break;
    }
  }
}

void member_streamer::finish() {
  emit(head_.data(), head_.size());
  emit(hold_.data(), hold_.size());
  head_ = {};
  hold_ = {};
  st_ = state::kPass;
}

// Header and name are held: the trailer ends the walk, a file small enough
// to be a member is held, any other passes.
void member_streamer::header_done() {
  const bool trailer = hold_.size() >= kCpioHeaderLen + 11 && is_trailer(hold_.data(), ch_);
  const bool candidate = !trailer && may_be_member(ch_) && ch_.filesize <= max_member_;
  // A held file's header waits for the finder's verdict.
  if (candidate) head_.swap(hold_);
  else emit(hold_.data(), hold_.size());
  hold_.clear();
  if (trailer) {
    st_ = state::kPass;
    return;
  }
  st_ = candidate ? state::kHold : state::kData;
  left_ = uint64_t(ch_.filesize) + pad4(ch_.filesize);
  if (candidate) left_ = ch_.filesize;
  if (left_ == 0) {
    st_ = state::kHeader;
    left_ = kCpioHeaderLen;
  }
}

// A held file: expanded when the finder reproduces it, else as it is; its
// padding follows.
void member_streamer::file_done() {
  const uint64_t dataat = in_ - hold_.size();
  std::optional<member_found> found;
  if (member_sniff(hold_) && out_ + max_member_ <= kStreamExpandBelow)
    found = recomp_find(hold_, budget_);
  const bool expand = found && found->contents.size() <= max_member_;
  if (expand && on_grow) on_grow(out_, int64_t(found->contents.size()) - int64_t(ch_.filesize));
  emit(head_.data(), head_.size());
  head_ = {};
  if (expand) {
    add_member(src, tgt, dataat, ch_.filesize, out_, *found);
    emit(found->contents.data(), found->contents.size());
  } else {
    emit(hold_.data(), hold_.size());
  }
  hold_ = {};
  st_ = state::kData;
  left_ = pad4(ch_.filesize);
  if (left_ == 0) {
    st_ = state::kHeader;
    left_ = kCpioHeaderLen;
  }
}

expanding_reader::expanding_reader(cfile* src, uint64_t max_member)
    : src_(src),
      streamer_(0, max_member, [this](const unsigned char* p, size_t n) { out_.insert(out_.end(), p, p + n); }) {
  face_.src = CFILE_SRC_STREAM;
  face_.handle = this;
  face_.mode = 'r';
  face_.read = &expanding_reader::read;
}

int expanding_reader::read(cfile* f, void* buf, int len) {
  auto* self = static_cast<expanding_reader*>(f->handle);
  while (self->outpos_ == self->out_.size() && !self->end_) {
    self->out_.clear();
    self->outpos_ = 0;
    unsigned char in[65536];
    const int n = self->src_->read(self->src_, in, int(sizeof in));
    if (n < 0) return -1;
    if (n == 0) {
      self->end_ = true;
      self->streamer_.finish();
    } else {
      self->streamer_.put(in, size_t(n));
    }
  }
  const size_t k = std::min(size_t(len > 0 ? len : 0), self->out_.size() - self->outpos_);
  memcpy(buf, self->out_.data() + self->outpos_, k);
  self->outpos_ += k;
  return int(k);
}

}  // namespace pm
