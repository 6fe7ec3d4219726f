// Output files that appear under their name only once they are complete.
//
// Every program opens the files it writes through OutputFile. The name "-"
// is standard output, which streams as it is written and is never closed.
// Any other name is written to a temporary file in the target's own
// directory ("<name>.pmtmp-XXXXXX", with the permissions a new file would
// get) and renamed over the target by commit(), after a flush and an fsync.
// Until then an existing file under the target name stays untouched.
//
// A temporary file that was not committed is removed by the destructor, by
// the fatal path (which does not unwind the stack) and when the process is
// ended by SIGINT, SIGTERM, SIGHUP or SIGPIPE. Only a kill that cannot be
// caught leaves it behind, recognisable by its name.
//
// A symbolic link at the target name is followed: the file it points at is
// replaced and the link stays. A target that exists and is not a regular file
// (a device, a FIFO) is written directly, as is a file opened with
// Mode::kInPlace.
#ifndef PAKMORPH_LIB_OUTFILE_H_
#define PAKMORPH_LIB_OUTFILE_H_

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "util.h"

namespace pm {

class OutputFile {
 public:
  enum class Mode {
    kReplace,  // temporary file, renamed over the target by commit()
    kInPlace,  // the target itself, created or truncated at open
  };

  OutputFile() = default;
  // Opens path for writing. A failure stops the program with perror(path).
  explicit OutputFile(const char* path, Mode mode = Mode::kReplace);
  ~OutputFile();
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&& o) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  bool is_stdout() const { return is_stdout_; }
  const std::string& path() const { return path_; }
  // The descriptor written to (1 for standard output).
  int fd() const { return fd_; }
  // A stdio stream over the descriptor (stdout for standard output), made on
  // the first call. Use either the stream or the descriptor, not both.
  FILE* stream();

  // Flushes the stream, syncs and closes the file and renames the temporary
  // file over the target; standard output is only flushed. False on any
  // failure (errno tells why); the temporary file is then removed.
  bool commit();
  // Removes the temporary file without touching the target.
  void discard();

 private:
  std::string path_;     // the name given
  std::string target_;   // the file that commit() replaces (symlinks followed)
  std::string temp_;     // the temporary file; empty when writing the target directly
  int fd_ = -1;
  FILE* fp_ = nullptr;
  int slot_ = -1;        // entry in the registry of pending temporary files
  bool is_stdout_ = false;
};

// Removes every temporary file that was not committed. Called by the fatal
// path before the program exits; async-signal-safe.
void remove_pending_outputs();

// For programs that take every operand as a file name: "-" names the file
// "./-" instead of standard output.
inline const char* literal_path(const char* path) {
  return path[0] == '-' && path[1] == 0 ? "./-" : path;
}

}  // namespace pm

#endif  // PAKMORPH_LIB_OUTFILE_H_
