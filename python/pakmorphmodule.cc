// The _pakmorph extension module: read(path) -> {"old_nevr", "nevr", "seq"}.
//
// The delta reader stops its process on bad input, so every call forks a
// child that reads the file and sends the dictionary back through a socket
// pair in marshal format; a bad file becomes a SystemError in the caller
// instead of the end of the interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "fatal.h"
#include "pakmorph.h"

namespace {

// Sets key to a string value, or to None when absent; false with a Python
// exception set on failure.
bool set_string(PyObject* dict, const char* key, const char* value) {
  PyObject* v;
  if (value) {
    v = PyUnicode_FromString(value);
    if (!v) {
      PyErr_Clear();
      PyErr_SetFromErrno(PyExc_SystemError);
      return false;
    }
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
  std::string seqhex;
  const char* seq = nullptr;
  if (!d.seq.empty()) {
    static const char hex[] = "0123456789abcdef";
    seqhex.reserve(2 * d.seq.size());
    for (unsigned char c : d.seq) {
      seqhex.push_back(hex[c >> 4]);
      seqhex.push_back(hex[c & 15]);
    }
    seq = seqhex.c_str();
  }
  if (!set_string(dict, "old_nevr", d.old_nevr.c_str()) || !set_string(dict, "nevr", d.nevr.c_str()) ||
      !set_string(dict, "seq", seq)) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

namespace {

[[noreturn]] void child(int fd, const char* name) {
  // The reader's failures print their message and end this child with status 1;
  // _exit keeps the parent's interpreter state and stdio buffers untouched.
  pm::set_fatal_mode(pm::FatalMode::kThrow);
  FILE* fp = fdopen(fd, "w");
  if (!fp) _exit(1);
  try {
    pm::pakmorph d;
    pm::pakmorph_read(name, d, nullptr);
    PyObject* dict = createDict(d);
    if (!dict) _exit(1);
    PyMarshal_WriteObjectToFile(dict, fp, 2);
    if (fclose(fp) != 0) _exit(1);
  } catch (const pm::FatalError&) {
    _exit(1);
  } catch (...) {
    fputs("out of memory\n", stderr);
    _exit(1);
  }
  _exit(0);
}

PyObject* pakmorph_readfn(PyObject*, PyObject* args) {
  const char* name;
  if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return PyErr_SetFromErrno(PyExc_SystemError);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(sv[0]);
    close(sv[1]);
    errno = e;
    return PyErr_SetFromErrno(PyExc_SystemError);
  }
  if (pid == 0) {
    close(sv[0]);
    child(sv[1], name);
  }
  close(sv[1]);
  PyObject* result = nullptr;
  FILE* fp = fdopen(sv[0], "r");
  if (fp) {
    result = PyMarshal_ReadObjectFromFile(fp);
    fclose(fp);
  } else {
    close(sv[0]);
  }
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !result) {
    int e = errno;
    Py_XDECREF(result);
    PyErr_Clear();
    errno = e;
    return PyErr_SetFromErrno(PyExc_SystemError);
  }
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
