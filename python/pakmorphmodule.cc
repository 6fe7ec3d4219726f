// The _pakmorph extension module: read(path) -> {"old_nevr", "nevr", "seq"}.
//
// The delta reader stops its process on bad input, so every call forks a
// child that reads the file and sends its answer back through a socket pair:
// a status byte, then the dictionary in marshal format, or the errno and the
// reader's one-line message. The parent waits for it without the interpreter
// lock and wakes every few milliseconds to let signal handlers run, so that a
// file that never ends (a FIFO, a terminal on standard input) can be
// interrupted. A bad file becomes ValueError (OSError when a system call
// failed) carrying the reader's message, instead of the end of the
// interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fatal.h"
#include "pakmorph.h"
#include "util.h"

namespace {

// The child's answer starts with one of these.
constexpr char kAnswerDict = 'D';
constexpr char kAnswerError = 'E';
// The parent looks at pending signals this often while it waits.
constexpr int kPollMillis = 50;
// A dictionary larger than this is no answer of a delta's identity (the
// sequence is the only long part, and the reader caps it far below).
constexpr size_t kMaxAnswer = 64u << 20;

// Sets key to a string value, or to None when absent; false with a Python
// exception set on failure. Bytes that are not UTF-8 come through as the
// os module gives them (surrogate escapes).
bool set_string(PyObject* dict, const char* key, const char* value) {
  PyObject* v;
  if (value) {
    v = PyUnicode_DecodeUTF8(value, Py_ssize_t(strlen(value)), "surrogateescape");
    if (!v) return false;
  } else {
    Py_INCREF(Py_None);
    v = Py_None;
  }
  int rc = PyDict_SetItemString(dict, key, v);
  Py_DECREF(v);
  return rc == 0;
}

}  // namespace

// Builds the result dictionary of a filled delta record; null with a Python
// exception set on failure.
__attribute__((visibility("default"))) PyObject* createDict(const pm::pakmorph& d) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  std::string seqhex = pm::hexstr(d.seq);
  const char* seq = d.seq.empty() ? nullptr : seqhex.c_str();
  if (!set_string(dict, "old_nevr", d.old_nevr.c_str()) || !set_string(dict, "nevr", d.nevr.c_str()) ||
      !set_string(dict, "seq", seq)) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

namespace {

bool write_all(int fd, const void* buf, size_t len) {
  const auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

[[noreturn]] void child(int fd, const char* name) {
  // The reader's failures print their message (as a program would) and
  // throw; the message goes to the parent with the errno of the failing
  // call. _exit keeps the parent's interpreter state and stdio untouched.
  pm::set_fatal_mode(pm::FatalMode::kThrow);
  try {
    pm::pakmorph d;
    pm::cfile* stream = nullptr;
    // The indata are not needed: the stream is handed out and dropped.
    pm::pakmorph_read(name, d, &stream);
    pm::cfile_ptr owned(stream);
    PyObject* dict = createDict(d);
    if (!dict) _exit(1);
    PyObject* bytes = PyMarshal_WriteObjectToString(dict, 2);
    if (!bytes) _exit(1);
    char tag = kAnswerDict;
    if (!write_all(fd, &tag, 1) ||
        !write_all(fd, PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes))))
      _exit(1);
  } catch (const pm::FatalError& e) {
    int err = errno;
    std::string msg = e.what();
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    // errno belongs to this failure only when the message is its text.
    std::string text = strerror(err);
    if (msg.size() < text.size() || msg.compare(msg.size() - text.size(), text.size(), text) != 0)
      err = 0;
    unsigned char head[5] = {static_cast<unsigned char>(kAnswerError)};
    pm::put_be32(head + 1, uint32_t(err));
    if (!write_all(fd, head, sizeof head) || !write_all(fd, msg.data(), msg.size())) _exit(1);
    _exit(1);
  } catch (...) {
    const char msg[] = "E\0\0\0\0out of memory";
    write_all(fd, msg, sizeof msg - 1);
    _exit(1);
  }
  _exit(0);
}

// Reads the child's whole answer from fd into out. Waits without the
// interpreter lock; returns false with a Python exception set when a signal
// handler raised one (the child is then killed) or reading failed.
bool read_answer(int fd, pid_t pid, std::string& out) {
  char buf[65536];
  for (;;) {
    int ready;
    Py_BEGIN_ALLOW_THREADS
    struct pollfd p = {fd, POLLIN, 0};
    ready = poll(&p, 1, kPollMillis);
    Py_END_ALLOW_THREADS
    if (ready < 0 && errno != EINTR) {
      PyErr_SetFromErrno(PyExc_OSError);
      return false;
    }
    if (PyErr_CheckSignals() != 0) {
      kill(pid, SIGKILL);
      return false;
    }
    if (ready <= 0) continue;
    ssize_t n;
    Py_BEGIN_ALLOW_THREADS
    n = read(fd, buf, sizeof buf);
    Py_END_ALLOW_THREADS
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      kill(pid, SIGKILL);
      return false;
    }
    if (n == 0) return true;
    if (out.size() + size_t(n) > kMaxAnswer) {
      PyErr_SetString(PyExc_ValueError, "answer of the delta reader too large");
      kill(pid, SIGKILL);
      return false;
    }
    out.append(buf, size_t(n));
  }
}

// Waits for the child without the interpreter lock; its exit status, or -1.
int reap(pid_t pid) {
  int status = 0;
  pid_t w;
  Py_BEGIN_ALLOW_THREADS
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  Py_END_ALLOW_THREADS
  if (w < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Raises the exception of a failed read: OSError with the errno and the file
// name for a system error, ValueError otherwise, each with the reader's line.
PyObject* raise_failure(const std::string& answer, PyObject* path) {
  if (answer.size() < 5 || answer[0] != kAnswerError) {
    PyErr_SetString(PyExc_ValueError, "the delta reader ended without an answer");
    return nullptr;
  }
  int err = int(pm::get_be32(reinterpret_cast<const unsigned char*>(answer.data()) + 1));
  std::string msg = answer.substr(5);
  PyObject* text = PyUnicode_DecodeUTF8(msg.data(), Py_ssize_t(msg.size()), "surrogateescape");
  if (!text) return nullptr;
  PyObject* args = err ? Py_BuildValue("(iOO)", err, text, path) : Py_BuildValue("(O)", text);
  Py_DECREF(text);
  if (!args) return nullptr;
  PyErr_SetObject(err ? PyExc_OSError : PyExc_ValueError, args);
  Py_DECREF(args);
  return nullptr;
}

PyObject* pakmorph_readfn(PyObject*, PyObject* args) {
  PyObject* arg = nullptr;   // str, bytes or os.PathLike, named in an OSError
  PyObject* path = nullptr;  // its bytes
  if (!PyArg_ParseTuple(args, "O", &arg) || !PyUnicode_FSConverter(arg, &path)) return nullptr;
  const char* name = PyBytes_AS_STRING(path);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    Py_DECREF(path);
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(sv[0]);
    close(sv[1]);
    Py_DECREF(path);
    errno = e;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  if (pid == 0) {
    close(sv[0]);
    child(sv[1], name);
  }
  close(sv[1]);
  std::string answer;
  bool ok = read_answer(sv[0], pid, answer);
  close(sv[0]);
  int status = reap(pid);
  PyObject* result = nullptr;
  if (!ok) {
    // the exception of the interrupted wait stands
  } else if (status != 0) {
    raise_failure(answer, arg);
  } else if (answer.size() < 1 || answer[0] != kAnswerDict) {
    PyErr_SetString(PyExc_ValueError, "the delta reader ended without an answer");
  } else {
    result = PyMarshal_ReadObjectFromString(answer.data() + 1, Py_ssize_t(answer.size() - 1));
  }
  Py_DECREF(path);
  return result;
}

PyMethodDef methods[] = {
    {"read", pakmorph_readfn, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_pakmorph", nullptr, -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__pakmorph(void) { return PyModule_Create(&module); }
