/* The least any correct value-function bridge must do per evaluation, for bench_floor.py:
 * re-take the interpreter lock, build a list from str objects made once, call the function,
 * convert the float, give the lock back. No cache, no enumeration, no error reporting beyond
 * stopping at the first failure. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

/* bridge(fn, names, masks) -> float: fn called on the names of every mask in `masks` (a
 * buffer of uint64), with the lock released between calls; returns the sum of the results. */
static PyObject* bridge(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  if (nargs != 3 || !PyTuple_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "bridge(fn, names: tuple[str, ...], masks: buffer of uint64)");
    return NULL;
  }
  PyObject* fn = args[0];
  PyObject* names = args[1];
  Py_buffer view;
  if (PyObject_GetBuffer(args[2], &view, PyBUF_C_CONTIGUOUS) < 0) return NULL;
  const uint64_t* masks = (const uint64_t*)view.buf;
  const Py_ssize_t count = view.len / (Py_ssize_t)sizeof(uint64_t);
  double total = 0.0;
  int failed = 0;
  PyThreadState* state = PyEval_SaveThread();
  for (Py_ssize_t i = 0; i < count && !failed; ++i) {
    PyEval_RestoreThread(state);
    uint64_t m = masks[i];
    PyObject* list = PyList_New(__builtin_popcountll(m));
    if (list == NULL) {
      failed = 1;
    } else {
      Py_ssize_t k = 0;
      while (m != 0) {
        PyObject* s = PyTuple_GET_ITEM(names, __builtin_ctzll(m));
        Py_INCREF(s);
        PyList_SET_ITEM(list, k++, s);
        m &= m - 1;
      }
      PyObject* argv[2] = {NULL, list};
      PyObject* r = PyObject_Vectorcall(fn, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
      Py_DECREF(list);
      if (r == NULL) {
        failed = 1;
      } else {
        const double v = PyFloat_CheckExact(r) ? PyFloat_AS_DOUBLE(r) : PyFloat_AsDouble(r);
        Py_DECREF(r);
        if (v == -1.0 && PyErr_Occurred()) failed = 1;
        total += v;
      }
    }
    state = PyEval_SaveThread();
  }
  PyEval_RestoreThread(state);
  PyBuffer_Release(&view);
  if (failed) return NULL;
  return PyFloat_FromDouble(total);
}

static PyMethodDef methods[] = {
    {"bridge", (PyCFunction)(void (*)(void))bridge, METH_FASTCALL, "the bridge floor"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "velmora_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit_velmora_floor(void) { return PyModule_Create(&module); }
