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
// (a device, a FIFO) is written directly.
#ifndef PAKMORPH_LIB_OUTFILE_H_
#define PAKMORPH_LIB_OUTFILE_H_

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "util.h"

namespace pm {

class OutputFile {
 public:
  OutputFile() = default;
  // Opens path for writing. A failure stops the program with perror(path).
  explicit OutputFile(const char* path);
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
  // Whether bytes already written can be written again in place (a seek
  // back and a write): false for pipes and for files opened for appending,
  // where every write goes to the end whatever the offset.
  bool rewritable() const;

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
  std::vector<char> buf_;  // the stream's buffer (moves with it)
  FILE* fp_ = nullptr;
  int slot_ = -1;        // entry in the registry of pending temporary files
  bool is_stdout_ = false;
};

// Removes every temporary file that was not committed. Called by the fatal
// path before the program exits; async-signal-safe.
void remove_pending_outputs();

// Stops the program with "output OUT is the same file as input IN" when the
// output names the same file as one of the inputs (same device and inode,
// symbolic links followed; "-" is standard input or output). Called before
// anything is opened for writing, so the input is never truncated. Inputs
// that are null are skipped.
void refuse_output_as_input(const char* out, const std::vector<const char*>& inputs);

// Moves the data written to "-" off descriptor 1 and points descriptor 1 at
// standard error, for programs that print progress lines on standard output
// while writing their result there. Call before any OutputFile("-") is made.
void detach_stdout();


}  // namespace pm

#endif  // PAKMORPH_LIB_OUTFILE_H_
