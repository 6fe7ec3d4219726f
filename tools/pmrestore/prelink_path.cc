// Where the system's prelink tool lives. Kept alone in its own file: a test
// build of pmrestore compiles this file with the path of a stand-in and links
// it ahead of pmrestore_core, whose copy then stays out of the program.
#include "prelink.h"

#ifndef PAKMORPH_PRELINK_PATH
#error "PAKMORPH_PRELINK_PATH must name the prelink tool"
#endif

namespace pm {

const char* prelink_tool() { return PAKMORPH_PRELINK_PATH; }

}  // namespace pm
