// The fields of the delta data stream, in order and by version: the one
// description that the reader and the writer both walk.
//
// A walker W has one member per kind of field; the reader's members read and
// check, the writer's members write. `PM` is `pakmorph` for the reader and
// `const pakmorph` for the writer. The version is the first field, so the
// reader knows it before the fields that depend on it.
#ifndef PAKMORPH_LIB_PAKMORPH_FIELDS_H_
#define PAKMORPH_LIB_PAKMORPH_FIELDS_H_

#include "pakmorph.h"
#include "pakmorph_format.h"

namespace pm {

template <class W, class PM>
void walk_delta_fields(W& w, PM& pm) {
  w.version(pm);
  const bool v2 = pm.version >= PAKMORPH_VERSION(2);
  const bool v3 = pm.version >= PAKMORPH_VERSION(3);
  const bool v4 = pm.version >= PAKMORPH_VERSION(4);

  w.text(pm.old_nevr, kMaxNevrLen, "nevr");    // source NEVR, counted with its zero byte
  w.block(pm.seq, kMinSeqLen, kMaxSeqLen, "seq");  // sequence: MD5 and file order
  w.digest(pm.targetmd5);                      // MD5 of the target; zeros: none
  if (v2) {
    w.number(pm.targetsize);
    w.number(pm.targetcomp);                   // compression code of the target payload
    w.comppara(pm.comppara);                   // encoder settings beyond the level ("19T0"), mostly empty
  }
  if (v3) {
    w.number(pm.targethdrlen);                 // rpm-only form: size of the header image
    w.offadjs(pm.offadjs);                     // count, steps, sign-magnitude adjustments
  }
  if (v4) w.extensions(pm);                    // counted: typed entries (pakmorph_ext.h)
  w.block(pm.targetlead, kMinLeadLen, kMaxTargetLeadLen, "lead");  // lead and signature header
  w.payformatoff(pm);                          // into the header's data store
  w.records(pm);                               // counts, in records, out records
  if (v3) w.high_word();                       // source length above 32 bits: 0
  w.number(pm.outlen);                         // source payload length
  w.addblock(pm);                              // counted; 0 in the rpm-only form
  if (v3) w.high_word();                       // indata length above 32 bits: 0
  w.number(pm.inlen);                          // the indata follow
}

}  // namespace pm

#endif  // PAKMORPH_LIB_PAKMORPH_FIELDS_H_
