// The delta record and its reader and writer.
//
// File forms: the standard form is an RPM package whose header is the target
// header (payload format value "pmrf") and whose payload is the compressed
// delta data; the rpm-only form starts with the magic "pmrf". Format versions
// "PMF1" to "PMF4". The delta data stream layout is described in
// doc/format.md.
#ifndef PAKMORPH_LIB_PAKMORPH_H_
#define PAKMORPH_LIB_PAKMORPH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cfile.h"
#include "pakmorph_format.h"
#include "rpmhead.h"

namespace pm {

struct inpair {    // run `copies` out records, then append `datalen` indata bytes
  uint32_t copies;
  uint32_t datalen;
};
struct outpair {   // move the source cursor by `step`, then copy `len` bytes
  int32_t step;    // signed (converted from sign-magnitude on reading)
  uint32_t len;
};
struct offadj {    // offset adjustment: (unsigned step, signed adjustment)
  uint32_t len;
  int32_t adj;
};

// Version 4: compressed files inside the payload (kinds and methods in
// recomp.h).
struct srcmember {   // an old file that the source payload holds expanded
  uint32_t offset;   // of its stored bytes in the canonical source payload
  uint32_t complen;  // its stored (compressed) length
  uint32_t explen;   // its length once expanded
  uint32_t kind;     // member_kind
};
struct tgtmember {   // a new file that the records give expanded
  uint32_t offset;   // of its expanded bytes in the records' output
  uint32_t explen;   // expanded length
  uint32_t complen;  // the length that compressing it again must give
  uint32_t method;   // kind, engine and settings (member_method)
  std::vector<unsigned char> params;  // gzip: the stored member header
};

struct pakmorph {
  std::string name;            // file name given to the reader ("-" = stdin/stdout)
  int deltacomp = 0;           // compression code of the delta data stream
  unsigned char rpmlead[96] = {};
  std::unique_ptr<rpmheader> head;  // target header (standard form); null for rpm-only
  uint32_t version = 0;        // PAKMORPH_VERSION(digit)
  std::string old_nevr;
  std::vector<unsigned char> seq;   // 16-byte MD5 + encoded file order; size >= 16
  std::string nevr;
  unsigned char targetmd5[16] = {};  // all zero: none stored
  uint32_t targetsize = 0;
  int targetcomp = 0;
  std::vector<unsigned char> comppara;
  std::vector<unsigned char> targetlead;  // lead + signature header, >= 112 bytes
  uint32_t payformatoff = 0;
  uint64_t paylen = 0;         // sum of all in and out lengths (at most kMaxPayloadLen)
  std::vector<inpair> in;
  std::vector<outpair> out;
  uint32_t outlen = 0;         // source payload length
  std::vector<unsigned char> addblk;
  uint32_t inlen = 0;
  std::vector<unsigned char> indata;  // empty when the stream was handed out
  uint32_t targethdrlen = 0;
  std::vector<offadj> offadjs;
  // Version 4 extensions (pakmorph_ext.h); empty: absent.
  std::vector<srcmember> srcmembers;
  std::vector<tgtmember> tgtmembers;
  std::vector<unsigned char> targethdr;  // extension 3's body as stored

  size_t seqlen() const { return seq.size(); }
  uint32_t incnt() const { return uint32_t(in.size()); }
  uint32_t outcnt() const { return uint32_t(out.size()); }
  uint32_t addblklen() const { return uint32_t(addblk.size()); }
  uint32_t offadjn() const { return uint32_t(offadjs.size()); }
};

// An rpm-only delta that only carries the new lead and signature: the old
// header and payload are the new ones ("no diff").
bool pakmorph_is_nodiff(const pakmorph& pm);

// The target's signature header, stored behind the lead in pm.targetlead;
// null when there is none or it cannot be read.
std::unique_ptr<rpmheader> pakmorph_target_sig(const pakmorph& pm);

// The compression of the add data, from their first bytes (cfile_sniff).
// Add data without a signature are uncompressed when they hold one byte per
// copied byte (the writers never store uncompressed add data that start like
// a compressed stream), else they are taken as bzip2.
int pakmorph_addcomp(const pakmorph& pm);

// Stops the program when uncompressed add data (comp 0) start like a
// compressed stream, which their reader could not tell apart.
void refuse_ambiguous_addblk(const std::vector<unsigned char>& addblk, int comp);
// The MD5 (16 bytes) of that signature, pointing into sig, which is filled
// with it; null when there is none.
const unsigned char* pakmorph_target_sigmd5(const pakmorph& pm, std::unique_ptr<rpmheader>& sig);

// The size of the target package file that the delta declares: its target
// size field, else the stored lead and signature plus the signature's SIZE
// (header and payload); 0 when it declares none.
uint64_t pakmorph_target_size(const pakmorph& pm);

// The sequence as text: "<old nevr>-<hex of pm.seq>" (-s of pmcreate, the info
// report).
std::string pakmorph_seqtext(const pakmorph& pm);

// Fills pm from the file `name` ("-" = standard input) or stops the program
// with a message. With stream_out null the indata is read into pm.indata and
// everything is closed; otherwise the open delta cfile is stored there,
// positioned at the indata (pm.inlen bytes), and the caller owns it.
void pakmorph_read(const char* name, pakmorph& pm, cfile** stream_out);

// What a reader charges to its data budget for pm's records, offset
// adjustments, extensions and stored add data, and the budget it grants a
// delta of filesize bytes (0: read through a pipe, size unknown).
uint64_t pakmorph_data_charge(const pakmorph& pm);
uint64_t pakmorph_data_budget(uint64_t filesize);

// Writes pm to pm.name ("-" = standard output); stops the program on failure.
// The indata comes from pm.indata, or when pieces is given, from one pointer
// per in record (that record's datalen bytes each). A delta that readers
// would refuse for its records' size (pakmorph_data_charge above the budget
// of the file as written) is not left behind: the program stops, unless
// check_readable is false (tests that forge hostile deltas).
void pakmorph_write(pakmorph& pm, const std::vector<const unsigned char*>* pieces,
                    bool check_readable = true);

// The target compression that a version 1 delta stands for, having no field
// for it: the header's PAYLOADCOMPRESSOR "lzma" or "bzip2", else gzip.
int pakmorph_v1_targetcomp(const rpmheader* head);

// Big-endian 32-bit read from a stream; perror("bzread4 error") and stop when short.
uint32_t bzread4(cfile* f);
// Big-endian 32-bit write; perror("write32") and stop when short.
void write32(cfile* f, uint32_t v);

}  // namespace pm

#endif  // PAKMORPH_LIB_PAKMORPH_H_
