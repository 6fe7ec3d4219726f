// The finder, the rebuild encoders and the member decoders.
#include "recomp.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "bitstream.h"
#include "gzip_header.h"
#include "util.h"

#ifndef PAKMORPH_GZIP_PATH
#error "PAKMORPH_GZIP_PATH must name the gzip program"
#endif

namespace pm {

namespace {

constexpr size_t kOutChunk = 64u << 10;
constexpr size_t kFeedChunk = 64u << 10;
// xz streams of presets up to 9 decode within this.
constexpr uint64_t kXzMemlimit = 128u << 20;
constexpr int kBzWorkFactor = 30;
// A wrong setting mostly stops within the first deflate block; all tries of
// one file together compress at most this many times its contents.
constexpr uint64_t kPerFileTries = 8;

// Grows out by len bytes (one chunk by default) and returns where the
// library may write.
unsigned char* out_room(std::vector<unsigned char>& out, size_t& at, size_t len = kOutChunk) {
  at = out.size();
  out.resize(at + len);
  return out.data() + at;
}

// ---- encoders of the compressed data ----

// The compressed data of one member as a library (or the gzip program)
// makes it: run() takes input and, with finish, ends the stream; the output
// is appended. False on failure.
class body_encoder {
 public:
  virtual ~body_encoder() = default;
  virtual bool run(std::span<const unsigned char> in, bool finish, std::vector<unsigned char>& out) = 0;
};

class zlib_body : public body_encoder {
 public:
  zlib_body(int level, int memlevel) {
    live_ = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, memlevel, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~zlib_body() override {
    if (live_) deflateEnd(&z_);
  }
  bool live() const { return live_; }
  bool run(std::span<const unsigned char> in, bool finish, std::vector<unsigned char>& out) override {
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = uInt(in.size());
    for (;;) {
      size_t at;
      z_.next_out = out_room(out, at);
      z_.avail_out = uInt(kOutChunk);
      int r = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      out.resize(at + kOutChunk - z_.avail_out);
      if (r == Z_STREAM_END) return finish;
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
      if (!finish && z_.avail_in == 0 && z_.avail_out != 0) return true;
    }
  }

 private:
  z_stream z_{};
  bool live_ = false;
};

class bzip2_body : public body_encoder {
 public:
  explicit bzip2_body(int blocksize) {
    live_ = BZ2_bzCompressInit(&bz_, blocksize, 0, kBzWorkFactor) == BZ_OK;
  }
  ~bzip2_body() override {
    if (live_) BZ2_bzCompressEnd(&bz_);
  }
  bool live() const { return live_; }
  bool run(std::span<const unsigned char> in, bool finish, std::vector<unsigned char>& out) override {
    bz_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
    bz_.avail_in = unsigned(in.size());
    for (;;) {
      size_t at;
      bz_.next_out = reinterpret_cast<char*>(out_room(out, at));
      bz_.avail_out = unsigned(kOutChunk);
      int r = BZ2_bzCompress(&bz_, finish ? BZ_FINISH : BZ_RUN);
      out.resize(at + kOutChunk - bz_.avail_out);
      if (finish) {
        if (r == BZ_STREAM_END) return true;
        if (r != BZ_FINISH_OK) return false;
        continue;
      }
      if (r != BZ_RUN_OK) return false;
      if (bz_.avail_in == 0) return true;
    }
  }

 private:
  bz_stream bz_{};
  bool live_ = false;
};

class xz_body : public body_encoder {
 public:
  xz_body(uint32_t preset, lzma_check check) {
    live_ = lzma_easy_encoder(&lz_, preset, check) == LZMA_OK;
  }
  ~xz_body() override { lzma_end(&lz_); }
  bool live() const { return live_; }
  bool run(std::span<const unsigned char> in, bool finish, std::vector<unsigned char>& out) override {
    lz_.next_in = in.data();
    lz_.avail_in = in.size();
    for (;;) {
      size_t at;
      lz_.next_out = out_room(out, at);
      lz_.avail_out = kOutChunk;
      lzma_ret r = lzma_code(&lz_, finish ? LZMA_FINISH : LZMA_RUN);
      out.resize(at + kOutChunk - lz_.avail_out);
      if (r == LZMA_STREAM_END) return finish;
      if (r != LZMA_OK && r != LZMA_BUF_ERROR) return false;
      if (!finish && lz_.avail_in == 0 && lz_.avail_out != 0) return true;
    }
  }

 private:
  lzma_stream lz_ = LZMA_STREAM_INIT;
  bool live_ = false;
};

// Writes to a pipe whose reader may be gone: EPIPE instead of SIGPIPE (the
// signal is blocked for the call and a pending one taken back).
ssize_t write_no_sigpipe(int fd, const void* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = write(fd, p, n);
  int err = errno;
  if (r < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

// Starts the system's gzip program as `gzip -n -<level> -c [files...]`
// with an empty environment (GZIP= options would change its output) and
// the descriptors fa sets up; its pid, or -1. posix_spawn shares the
// address space until the exec (no copy of the page tables of a process
// whose other thread keeps writing).
pid_t spawn_gzip_program(int level, std::span<std::string> files, const posix_spawn_file_actions_t& fa) {
  char levelarg[3] = {'-', char('0' + level), 0};
  std::vector<char*> argv = {const_cast<char*>("gzip"), const_cast<char*>("-n"), levelarg,
                             const_cast<char*>("-c")};
  for (std::string& f : files) argv.push_back(f.data());
  argv.push_back(nullptr);
  char* const envp[] = {nullptr};
  pid_t pid;
  return posix_spawn(&pid, PAKMORPH_GZIP_PATH, &fa, nullptr, argv.data(), envp) == 0 ? pid : -1;
}

// Waits for a child; its status.
int reap_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The system's gzip program, `gzip -n -<level> -c`, with an empty
// environment (GZIP= options would change its output), fed and read
// through pipes. Its own 10-byte header is dropped; deflate data and
// trailer are kept.
class gzip_program_body : public body_encoder {
 public:
  explicit gzip_program_body(int level) {
    if (access(PAKMORPH_GZIP_PATH, X_OK) != 0) return;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_ = spawn_gzip_program(level, {}, fa);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_.reset(in[1]);
    from_.reset(out[0]);
    if (pid_ <= 0) {
      to_.reset();
      from_.reset();
      return;
    }
    fcntl(to_.get(), F_SETFL, O_NONBLOCK);
    fcntl(from_.get(), F_SETFL, O_NONBLOCK);
  }
  ~gzip_program_body() override {
    to_.reset();
    from_.reset();
    if (pid_ > 0) {
      if (!reaped_) kill(pid_, SIGKILL);
      reap();
    }
  }
  bool live() const { return pid_ > 0; }

  bool run(std::span<const unsigned char> in, bool finish, std::vector<unsigned char>& out) override {
    size_t off = 0;
    while (off < in.size()) {
      pollfd fds[2] = {{to_.get(), POLLOUT, 0}, {from_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents && !drain(out)) return false;
      if (fds[0].revents & (POLLERR | POLLHUP)) return false;
      if (fds[0].revents & POLLOUT) {
        ssize_t n = write_no_sigpipe(to_.get(), in.data() + off, std::min(in.size() - off, kFeedChunk));
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) off += size_t(n);
      }
    }
    if (!finish) return true;
    to_.reset();
    while (!eof_) {
      pollfd fd = {from_.get(), POLLIN, 0};
      if (poll(&fd, 1, -1) < 0 && errno != EINTR) return false;
      if (!drain(out)) return false;
    }
    int status = reap();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // One read of what the program wrote; false on a read error.
  bool drain(std::vector<unsigned char>& out) {
    unsigned char buf[kOutChunk];
    ssize_t n = read(from_.get(), buf, sizeof buf);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
      eof_ = true;
      return true;
    }
    size_t drop = std::min(skip_, size_t(n));
    skip_ -= drop;
    out.insert(out.end(), buf + drop, buf + n);
    return true;
  }
  int reap() {
    reaped_ = true;
    return reap_child(pid_);
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool eof_ = false;
  size_t skip_ = kGzipHeaderLen;
  UniqueFd to_, from_;
};

// The gzip program over several files at once: `gzip -n -<level> -c
// /dev/fd/3 /dev/fd/4 ...`, each file's contents in a memory file, its
// output read whole (at most `limit` bytes). False on any failure.
bool run_gzip_program_on_files(int level, std::span<const member_batch_job> jobs, size_t limit,
                               std::vector<unsigned char>& out) {
  if (access(PAKMORPH_GZIP_PATH, X_OK) != 0) return false;
  std::vector<UniqueFd> files;
  for (const member_batch_job& j : jobs) {
    UniqueFd fd(memfd_create("pakmorph-member", MFD_CLOEXEC));
    if (!fd) return false;
    for (size_t at = 0; at < j.in.size();) {
      ssize_t n = write(fd.get(), j.in.data() + at, j.in.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += size_t(n);
    }
    files.push_back(std::move(fd));
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
  UniqueFd from(pipefd[0]), to_child(pipefd[1]);
  constexpr int kFirstFd = 3;
  std::vector<std::string> names;
  for (size_t i = 0; i < files.size(); i++) names.push_back("/dev/fd/" + std::to_string(kFirstFd + i));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, to_child.get(), 1);
  // A memory file whose descriptor is already its place keeps its
  // close-on-exec flag through dup2; moving them all up first avoids that.
  std::vector<UniqueFd> high;
  for (UniqueFd& f : files) {
    UniqueFd h(fcntl(f.get(), F_DUPFD_CLOEXEC, kFirstFd + int(files.size())));
    if (!h) {
      posix_spawn_file_actions_destroy(&fa);
      return false;
    }
    high.push_back(std::move(h));
  }
  for (size_t i = 0; i < high.size(); i++)
    posix_spawn_file_actions_adddup2(&fa, high[i].get(), kFirstFd + int(i));
  pid_t pid = spawn_gzip_program(level, names, fa);
  posix_spawn_file_actions_destroy(&fa);
  to_child.reset();
  files.clear();
  high.clear();
  if (pid < 0) return false;
  bool ok = true;
  unsigned char buf[kOutChunk];
  for (;;) {
    ssize_t n = read(from.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (size_t(n) > limit - out.size()) {
      ok = false;
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  from.reset();
  if (!ok) kill(pid, SIGKILL);
  int status = reap_child(pid);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A gzip member: the stored header, the body, and (for zlib, whose raw
// deflate has none) the trailer.
class gzip_encoder : public member_encoder {
 public:
  gzip_encoder(std::unique_ptr<body_encoder> body, std::span<const unsigned char> header,
               bool add_trailer)
      : body_(std::move(body)), header_(header.begin(), header.end()), add_trailer_(add_trailer) {}

  bool put(std::span<const unsigned char> in, std::vector<unsigned char>& out) override {
    start(out);
    crc_ = crc32_z(crc_, in.data(), in.size());
    size_ += in.size();
    return body_->run(in, false, out);
  }
  bool finish(std::vector<unsigned char>& out) override {
    start(out);
    if (!body_->run({}, true, out)) return false;
    if (add_trailer_) {
      unsigned char t[kGzipTrailerLen];
      put_le32(t, uint32_t(crc_));
      put_le32(t + 4, uint32_t(size_));
      out.insert(out.end(), t, t + sizeof t);
    }
    return true;
  }

 private:
  void start(std::vector<unsigned char>& out) {
    if (started_) return;
    started_ = true;
    out.insert(out.end(), header_.begin(), header_.end());
  }

  std::unique_ptr<body_encoder> body_;
  std::vector<unsigned char> header_;
  bool add_trailer_;
  bool started_ = false;
  uLong crc_ = crc32_z(0, nullptr, 0);
  uint64_t size_ = 0;
};

// bzip2 and xz: the library writes the whole stream.
class plain_encoder : public member_encoder {
 public:
  explicit plain_encoder(std::unique_ptr<body_encoder> body) : body_(std::move(body)) {}
  bool put(std::span<const unsigned char> in, std::vector<unsigned char>& out) override {
    return body_->run(in, false, out);
  }
  bool finish(std::vector<unsigned char>& out) override { return body_->run({}, true, out); }

 private:
  std::unique_ptr<body_encoder> body_;
};

template <class B, class... A>
std::unique_ptr<B> live_or_null(A... args) {
  auto b = std::make_unique<B>(args...);
  return b->live() ? std::move(b) : nullptr;
}

// ---- decoders ----

// One decoding loop for the three libraries; each decoder only starts its
// stream, points it at the input and maps one library call's result.
enum class decode_step { kMore, kEnd, kError };

class pump_decoder : public member_decoder {
 public:
  explicit pump_decoder(uint64_t maxlen) : maxlen_(maxlen) {}
  bool live() const { return live_; }
  bool ended() const override { return ended_; }
  bool put(std::span<const unsigned char> in, std::vector<unsigned char>& out) override {
    if (in.empty()) return true;
    if (ended_) return false;
    feed(in);
    for (;;) {
      // Room for what the member still holds and one byte more (which tells
      // a member longer than it should be): most members are far shorter
      // than a chunk, whose zeroing would cost more than their decoding.
      uint64_t left = maxlen_ - std::min(produced_, maxlen_);
      size_t roomlen = left >= kOutChunk ? kOutChunk : size_t(left) + 1;
      size_t at;
      unsigned char* room = out_room(out, at, roomlen);
      size_t got = 0;
      decode_step r = decode(room, roomlen, got);
      out.resize(at + got);
      produced_ += got;
      if (produced_ > maxlen_) return false;
      if (r == decode_step::kEnd) {
        ended_ = true;
        return input_left() == 0;
      }
      if (r == decode_step::kError) return false;
      if (input_left() == 0 && got < roomlen) return true;
    }
  }

 protected:
  // Points the stream at in.
  virtual void feed(std::span<const unsigned char> in) = 0;
  // One library call writing at most roomlen bytes at room; got: how many.
  virtual decode_step decode(unsigned char* room, size_t roomlen, size_t& got) = 0;
  virtual size_t input_left() const = 0;

  bool live_ = false;

 private:
  bool ended_ = false;
  uint64_t maxlen_;
};

class gzip_decoder : public pump_decoder {
 public:
  explicit gzip_decoder(uint64_t maxlen) : pump_decoder(maxlen) {
    live_ = inflateInit2(&z_, MAX_WBITS + 16) == Z_OK;  // one gzip member, trailer checked
  }
  ~gzip_decoder() override {
    if (live_) inflateEnd(&z_);
  }

 private:
  void feed(std::span<const unsigned char> in) override {
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = uInt(in.size());
  }
  decode_step decode(unsigned char* room, size_t roomlen, size_t& got) override {
    z_.next_out = room;
    z_.avail_out = uInt(roomlen);
    int r = inflate(&z_, Z_NO_FLUSH);
    got = roomlen - z_.avail_out;
    if (r == Z_STREAM_END) return decode_step::kEnd;
    return r == Z_OK || r == Z_BUF_ERROR ? decode_step::kMore : decode_step::kError;
  }
  size_t input_left() const override { return z_.avail_in; }

  z_stream z_{};
};

class bzip2_decoder : public pump_decoder {
 public:
  explicit bzip2_decoder(uint64_t maxlen) : pump_decoder(maxlen) {
    live_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
  }
  ~bzip2_decoder() override {
    if (live_) BZ2_bzDecompressEnd(&bz_);
  }

 private:
  void feed(std::span<const unsigned char> in) override {
    bz_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
    bz_.avail_in = unsigned(in.size());
  }
  decode_step decode(unsigned char* room, size_t roomlen, size_t& got) override {
    bz_.next_out = reinterpret_cast<char*>(room);
    bz_.avail_out = unsigned(roomlen);
    int r = BZ2_bzDecompress(&bz_);
    got = roomlen - bz_.avail_out;
    if (r == BZ_STREAM_END) return decode_step::kEnd;
    return r == BZ_OK ? decode_step::kMore : decode_step::kError;
  }
  size_t input_left() const override { return bz_.avail_in; }

  bz_stream bz_{};
};

class xz_decoder : public pump_decoder {
 public:
  explicit xz_decoder(uint64_t maxlen) : pump_decoder(maxlen) {
    live_ = lzma_stream_decoder(&lz_, kXzMemlimit, 0) == LZMA_OK;
  }
  ~xz_decoder() override { lzma_end(&lz_); }

 private:
  void feed(std::span<const unsigned char> in) override {
    lz_.next_in = in.data();
    lz_.avail_in = in.size();
  }
  decode_step decode(unsigned char* room, size_t roomlen, size_t& got) override {
    lz_.next_out = room;
    lz_.avail_out = roomlen;
    lzma_ret r = lzma_code(&lz_, LZMA_RUN);
    got = roomlen - lz_.avail_out;
    if (r == LZMA_STREAM_END) return decode_step::kEnd;
    return r == LZMA_OK || r == LZMA_BUF_ERROR ? decode_step::kMore : decode_step::kError;
  }
  size_t input_left() const override { return lz_.avail_in; }

  lzma_stream lz_ = LZMA_STREAM_INIT;
};

// ---- bitcode ----

// Both directions hold the whole file: the token form is read front to back
// with its abbreviations, so it is encoded once all of it is there.
class bitcode_encoder : public member_encoder {
 public:
  explicit bitcode_encoder(uint64_t maxout) : maxout_(maxout) {}
  bool put(std::span<const unsigned char> in, std::vector<unsigned char>&) override {
    if (in.size() > kMaxBitcodeMember - tokens_.size()) return fail("larger than a bitcode file may be");
    tokens_.insert(tokens_.end(), in.begin(), in.end());
    return true;
  }
  bool finish(std::vector<unsigned char>& out) override {
    const char* why = nullptr;
    if (bitcode_encode(tokens_, out, maxout_, &why)) return true;
    return fail(why);
  }
  const char* error() const override { return why_; }

 private:
  bool fail(const char* why) {
    why_ = why;
    return false;
  }
  std::vector<unsigned char> tokens_;
  uint64_t maxout_;
  const char* why_ = nullptr;
};

class bitcode_decoder : public member_decoder {
 public:
  explicit bitcode_decoder(uint64_t maxlen) : maxlen_(maxlen) {}
  bool put(std::span<const unsigned char> in, std::vector<unsigned char>&) override {
    if (in.size() > kMaxBitcodeMember - file_.size()) return false;
    file_.insert(file_.end(), in.begin(), in.end());
    return true;
  }
  bool ended() const override { return ended_; }
  bool finish(std::vector<unsigned char>& out) override {
    const size_t had = out.size();
    ended_ = bitcode_expand(file_, out, maxlen_);
    produced_ = out.size() - had;
    return ended_;
  }

 private:
  std::vector<unsigned char> file_;
  uint64_t maxlen_;
  bool ended_ = false;
};

// ---- the finder ----

// Whether compressing contents with the method gives file, compared as the
// output arrives so that a wrong setting stops at its first wrong byte.
bool reproduces(uint32_t method, std::span<const unsigned char> params,
                std::span<const unsigned char> contents, std::span<const unsigned char> file,
                finder_budget& budget) {
  auto enc = member_encoder::make(method, params);
  if (!enc) return false;
  std::vector<unsigned char> out;
  size_t cmp = 0;
  auto matches = [&] {
    if (out.size() > file.size() - cmp || memcmp(out.data(), file.data() + cmp, out.size()) != 0)
      return false;
    cmp += out.size();
    out.clear();
    return true;
  };
  for (size_t at = 0; at < contents.size(); at += kFeedChunk) {
    size_t n = std::min(kFeedChunk, contents.size() - at);
    if (budget.bytes_left < n) return false;
    budget.bytes_left -= n;
    if (!enc->put(contents.subspan(at, n), out) || !matches()) return false;
  }
  return enc->finish(out) && matches() && cmp == file.size();
}

// The levels to try, the one the gzip header's extra flags suggest first
// (2: slowest, 4: fastest).
std::vector<uint32_t> gzip_levels(unsigned char xfl) {
  uint32_t first = xfl == 2 ? 9 : xfl == 4 ? 1 : 6;
  std::vector<uint32_t> levels = {first};
  for (uint32_t l : {9u, 6u, 1u, 2u, 3u, 4u, 5u, 7u, 8u})
    if (l != first) levels.push_back(l);
  return levels;
}

// The LZMA2 dictionary size in an xz file's first block header; 0 when the
// block is not a lone LZMA2 filter.
uint64_t xz_dict_size(std::span<const unsigned char> f) {
  constexpr size_t kBlock = 12;
  if (f.size() < kBlock + 2 || f[kBlock] == 0) return 0;
  size_t end = kBlock + (size_t(f[kBlock]) + 1) * 4;
  if (end > f.size()) return 0;
  unsigned char flags = f[kBlock + 1];
  if ((flags & 3) != 0) return 0;  // more than one filter
  size_t at = kBlock + 2;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 63 && at < end; shift += 7) {
      unsigned char b = f[at++];
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  uint64_t skip, id, propsize;
  if ((flags & 0x40) && !varint(skip)) return 0;
  if ((flags & 0x80) && !varint(skip)) return 0;
  if (!varint(id) || id != 0x21 || !varint(propsize) || propsize != 1 || at >= end) return 0;
  unsigned d = f[at];
  if (d > 40) return 0;
  return d == 40 ? UINT32_MAX : uint64_t(2 | (d & 1)) << (d / 2 + 11);
}

std::vector<uint32_t> candidates(std::span<const unsigned char> file, std::vector<unsigned char>& params) {
  std::vector<uint32_t> out;
  switch (member_sniff(file)) {
    case kMemberGzip: {
      size_t hlen = gzip_header_len(file.data(), file.size());
      if (hlen == 0 || hlen > kMaxMemberParams) return out;
      params.assign(file.begin(), file.begin() + ptrdiff_t(hlen));
      // The suggested level by zlib and by the program first (most files
      // are gzip -9n's: zlib's on small ones, the program's on the rest),
      // then every other setting.
      const std::vector<uint32_t> levels = gzip_levels(file[8]);
      out.push_back(member_method(kMemberGzip, kEngineZlib, levels[0], 8));
      out.push_back(member_method(kMemberGzip, kEngineGzip, levels[0], 0));
      out.push_back(member_method(kMemberGzip, kEngineZlib, levels[0], 9));
      for (size_t i = 1; i < levels.size(); i++)
        for (uint32_t mem : {8u, 9u}) out.push_back(member_method(kMemberGzip, kEngineZlib, levels[i], mem));
      for (size_t i = 1; i < levels.size(); i++)
        out.push_back(member_method(kMemberGzip, kEngineGzip, levels[i], 0));
      break;
    }
    case kMemberBzip2:
      out.push_back(member_method(kMemberBzip2, kEngineLibbz2, uint32_t(file[3] - '0'), 0));
      break;
    case kMemberXz: {
      const uint32_t check = file[7] & 0x0f;
      const uint64_t dict = xz_dict_size(file);
      for (uint32_t preset : {6u, 9u, 0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u}) {
        lzma_options_lzma opt;
        if (lzma_lzma_preset(&opt, preset) || opt.dict_size != dict) continue;
        out.push_back(member_method(kMemberXz, kEngineLiblzma, preset, check << 1));
        out.push_back(member_method(kMemberXz, kEngineLiblzma, preset, kXzExtreme | check << 1));
      }
      break;
    }
  }
  return out;
}

}  // namespace

bool member_batchable(uint32_t a, uint32_t b) {
  auto program = [](uint32_t m) { return method_kind(m) == kMemberGzip && method_engine(m) == kEngineGzip; };
  return program(a) && program(b) && method_level(a) == method_level(b);
}

bool member_encode_batch(std::span<const member_batch_job> jobs) {
  for (const member_batch_job& j : jobs) j.out->clear();
  if (jobs.empty()) return false;
  // What the program writes: for each file its own 10-byte header, the
  // deflate data and the trailer, which the stored header replaces.
  size_t total = 0;
  for (const member_batch_job& j : jobs) {
    // The length comes from the delta: one beyond what deflate can make of
    // the contents (stored blocks add 5 bytes in 64 KiB) is left to the
    // member's own encoder to refuse.
    const uint64_t most = j.params.size() + j.in.size() + j.in.size() / 8 + 4096;
    if (!member_batchable(jobs[0].method, j.method) ||
        !member_method_valid(j.method, j.params.data(), j.params.size()) ||
        j.complen < j.params.size() + kGzipTrailerLen || j.complen > most)
      return false;
    total += kGzipHeaderLen + size_t(j.complen - j.params.size());
  }
  std::vector<unsigned char> all;
  all.reserve(total);
  if (!run_gzip_program_on_files(int(method_level(jobs[0].method)), jobs, total, all) ||
      all.size() != total)
    return false;
  const unsigned char* h = all.data();
  for (const member_batch_job& j : jobs) {
    // The program's own header: no name, no extra fields, so exactly ten bytes.
    const unsigned char* b = h + kGzipHeaderLen;
    const size_t body = size_t(j.complen - j.params.size());
    const unsigned char* t = b + body - kGzipTrailerLen;
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || h[3] != 0 ||
        get_le32(t) != uint32_t(crc32_z(0, j.in.data(), j.in.size())) || get_le32(t + 4) != uint32_t(j.in.size())) {
      for (const member_batch_job& k : jobs) k.out->clear();
      return false;
    }
    j.out->assign(j.params.begin(), j.params.end());
    j.out->insert(j.out->end(), b, b + body);
    h = b + body;
  }
  return true;
}

std::unique_ptr<member_encoder> member_encoder::make(uint32_t method,
                                                     std::span<const unsigned char> params,
                                                     uint64_t maxout) {
  if (!member_method_valid(method, params.data(), params.size())) return nullptr;
  const int level = int(method_level(method));
  const uint32_t extra = method_extra(method);
  switch (method_kind(method)) {
    case kMemberGzip:
      if (method_engine(method) == kEngineZlib) {
        auto body = live_or_null<zlib_body>(level, int(extra));
        return body ? std::make_unique<gzip_encoder>(std::move(body), params, true) : nullptr;
      } else {
        auto body = live_or_null<gzip_program_body>(level);
        return body ? std::make_unique<gzip_encoder>(std::move(body), params, false) : nullptr;
      }
    case kMemberBzip2: {
      auto body = live_or_null<bzip2_body>(level);
      return body ? std::make_unique<plain_encoder>(std::move(body)) : nullptr;
    }
    case kMemberXz: {
      uint32_t preset = uint32_t(level) | ((extra & kXzExtreme) ? LZMA_PRESET_EXTREME : 0);
      auto body = live_or_null<xz_body>(preset, lzma_check(extra >> 1));
      return body ? std::make_unique<plain_encoder>(std::move(body)) : nullptr;
    }
    case kMemberBitcode: return std::make_unique<bitcode_encoder>(maxout);
  }
  return nullptr;
}

std::unique_ptr<member_decoder> member_decoder::make(uint32_t kind, uint64_t maxlen) {
  switch (kind) {
    case kMemberGzip: return live_or_null<gzip_decoder>(maxlen);
    case kMemberBzip2: return live_or_null<bzip2_decoder>(maxlen);
    case kMemberXz: return live_or_null<xz_decoder>(maxlen);
    case kMemberBitcode: return std::make_unique<bitcode_decoder>(maxlen);
  }
  return nullptr;
}

uint32_t member_sniff(std::span<const unsigned char> f) {
  if (f.size() >= 10 && f[0] == 0x1f && f[1] == 0x8b && f[2] == 8) return kMemberGzip;
  if (f.size() >= 10 && f[0] == 'B' && f[1] == 'Z' && f[2] == 'h' && f[3] >= '1' && f[3] <= '9' &&
      memcmp(&f[4], "1AY&SY", 6) == 0)
    return kMemberBzip2;
  static const unsigned char kXzMagic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
  if (f.size() >= 32 && memcmp(f.data(), kXzMagic, 6) == 0) return kMemberXz;
  if (bitcode_sniff(f)) return kMemberBitcode;
  return 0;
}

std::optional<member_found> recomp_find(std::span<const unsigned char> file, finder_budget& budget) {
  if (file.size() < kMinMemberLen) return std::nullopt;
  member_found found;
  auto cap = [&](uint64_t most) { return budget.max_expanded ? std::min(budget.max_expanded, most) : most; };
  if (member_sniff(file) == kMemberBitcode) {
    // One expansion and one encoding, charged as the file's length.
    const uint64_t most = cap(kMaxBitcodeMember);
    if (file.size() > most || budget.bytes_left < file.size()) return std::nullopt;
    budget.bytes_left -= file.size();
    if (!bitcode_reproduces(file, found.contents, most)) return std::nullopt;
    found.method = member_method(kMemberBitcode, kEngineBitstream, 0, 0);
    return found;
  }
  const std::vector<uint32_t> methods = candidates(file, found.params);
  if (methods.empty()) return std::nullopt;
  auto dec = member_decoder::make(member_sniff(file), cap(kMaxMemberExpanded));
  if (!dec || !dec->put(file, found.contents) || !dec->ended() || found.contents.empty())
    return std::nullopt;
  // One file gets at most kPerFileTries times its contents of the budget.
  finder_budget mine{std::min(budget.bytes_left, kPerFileTries * uint64_t(found.contents.size())),
                     budget.max_expanded};
  const uint64_t had = mine.bytes_left;
  std::optional<member_found> result;
  for (uint32_t m : methods) {
    std::span<const unsigned char> params;
    if (method_kind(m) == kMemberGzip) params = found.params;
    if (reproduces(m, params, found.contents, file, mine)) {
      found.method = m;
      if (method_kind(m) != kMemberGzip) found.params.clear();
      result = std::move(found);
      break;
    }
  }
  budget.bytes_left -= had - mine.bytes_left;
  return result;
}

}  // namespace pm
