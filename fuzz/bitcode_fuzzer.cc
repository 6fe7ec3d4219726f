// The bitcode expander and encoder (the token form of LLVM bitcode members).
//
// Input: one option byte, then
//   bit 0 clear: a token stream, as a delta's records would give it;
//   bit 0 set:   a 2-byte position P and a byte V, then a bitcode file
//                without its 4 magic bytes (the target puts them back): the
//                file is expanded, and its tokens are encoded once as they
//                are and once with the token at P (modulo their length)
//                replaced by V.
//
// Checks: the encoder never writes more than its limit; what it writes from
// any tokens that start with a block is bitcode the expander reads (the same
// grammar both ways), and whose tokens encode again; a file the finder would take encodes back to
// exactly its bytes.
#include <cstring>
#include <vector>

#include "bitstream.h"
#include "fuzz_util.h"

namespace {

using namespace pm;

constexpr uint64_t kMaxOut = 1u << 20;

// Encodes tokens; when that works, the result must read back.
void encode_checked(std::span<const uint8_t> tokens) {
  std::vector<unsigned char> out;
  const char* why = nullptr;
  if (!bitcode_encode(tokens, out, kMaxOut, &why)) {
    fuzz::check(why != nullptr, "refused without a reason");
    return;
  }
  fuzz::check(out.size() <= kMaxOut, "output past its limit");
  // Bitcode whose first top-level item is a block; with a tail alone the
  // expander may read the tail's bits as a broken block and refuse it.
  std::vector<unsigned char> again;
  if (!bitcode_expand(out, again, uint64_t(1) << 26)) {
    fuzz::check(tokens[4] == 0, "encoded bitcode does not expand");
    return;
  }
  std::vector<unsigned char> twice;
  fuzz::check(bitcode_encode(again, twice, kMaxOut, &why), "expanded tokens do not encode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init_quiet();
  if (size < 1) return 0;
  fuzz::Input in({data, size});
  const uint8_t opt = in.u8();
  if (!(opt & 1)) {
    encode_checked(in.rest());
    return 0;
  }
  const uint32_t pos = uint32_t(in.u8()) << 8 | in.u8();
  const uint8_t value = in.u8();
  std::vector<unsigned char> file = {'B', 'C', 0xC0, 0xDE};
  auto body = in.rest();
  file.insert(file.end(), body.begin(), body.end());
  std::vector<unsigned char> tokens;
  if (bitcode_reproduces(file, tokens, uint64_t(1) << 26)) {
    std::vector<unsigned char> back;
    const char* why = nullptr;
    fuzz::check(bitcode_encode(tokens, back, file.size(), &why) && back == file,
                "a file taken does not encode back");
  }
  tokens.clear();
  if (!bitcode_expand(file, tokens, uint64_t(1) << 26) || tokens.empty()) return 0;
  encode_checked(tokens);
  tokens[pos % tokens.size()] = value;
  encode_checked(tokens);
  return 0;
}
