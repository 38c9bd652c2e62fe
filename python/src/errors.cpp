// Every exception the module raises for the reader's ends is chosen here, so that a new
// status of the reader is one more line in status_type.
#include "python/src/errors.h"

#include <cerrno>
#include <string>

namespace py = pybind11;

namespace {

// Made when the module is imported.
PyObject* g_FormatError = nullptr;
PyObject* g_TruncatedError = nullptr;
PyObject* g_RecordError = nullptr;

PyObject* new_error(py::module_& m, const char* szName, PyObject* base, const char* szDoc)
{
    std::string full = std::string("partial2txt.") + szName;
    PyObject* type = PyErr_NewExceptionWithDoc(full.c_str(), szDoc, base, nullptr);
    if (type == nullptr)
        throw py::error_already_set();
    m.add_object(szName, py::handle(type));
    return type;
}

// The class for a status that ends a read.  A status the module does not know (one the
// reader gained later) is no fault of the file: RuntimeError, with the reader's own words.
PyObject* status_type(PartialStatus st)
{
    switch (st) {
    case PARTIAL_CUT_STATION:
    case PARTIAL_CUT_RECORD:
    case PARTIAL_CUT_TRAILER:
        return g_TruncatedError;
    case PARTIAL_BAD_MARKER:
    case PARTIAL_BAD_WINDOW:
    case PARTIAL_BAD_LAYERS:
        return g_RecordError;
    case PARTIAL_NO_MEMORY:
        return PyExc_MemoryError;
    case PARTIAL_IO_ERROR:
        return PyExc_OSError;
    case PARTIAL_CLOSED:
        // As Python's own files answer a read once closed.
        return PyExc_ValueError;
    default:
        return PyExc_RuntimeError;
    }
}

}  // namespace

void Pending::raise()
{
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
    throw py::error_already_set();
}

void Pending::clear()
{
    Py_CLEAR(type);
    Py_CLEAR(value);
    Py_CLEAR(traceback);
}

void add_error_types(py::module_& m)
{
    g_FormatError = new_error(m, "FormatError", PyExc_ValueError,
        "The input is damaged; .filename names it, .offset is the byte offset of the record.\n"
        "Raised by read(), it carries the complete blocks before the damage as .blocks.");
    g_TruncatedError = new_error(m, "TruncatedError", g_FormatError,
        "The input ends before a record is complete, its trailing marker included: a file\n"
        "cut short, or one still being written.");
    g_RecordError = new_error(m, "RecordError", g_FormatError,
        "A record is damaged: a trailing marker that is there and differs from the leading\n"
        "one, a point window that does not fit an int, or a negative layer count in the\n"
        "dr/db or dr/dh layout.");
}

PyObject* format_error_type()
{
    return g_FormatError;
}

void raise_errno(int nErrno, const py::object& name, const char* szHint)
{
    errno = nErrno;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    if (szHint == nullptr)
        throw py::error_already_set();
    py::error_already_set error;
    // str() of an OSError is made of its strerror, so the hint shows where users look.
    py::object value = error.value();
    value.attr("strerror") = py::str("{} ({})").format(value.attr("strerror"), szHint);
    throw error;
}

void raise_busy()
{
    PyErr_SetString(PyExc_RuntimeError, "partial2txt: the file is being read by another thread");
    throw py::error_already_set();
}

void raise_status(PartialStatus st, const py::object& name, long long offset, int nErrno)
{
    PyObject* type = status_type(st);
    if (type == PyExc_OSError)
        raise_errno(nErrno, name);
    py::str message = py::str("{}: {} (the record at byte {})")
                          .format(name, partial_status_text(st), offset);
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    error.attr("filename") = name;
    error.attr("offset") = offset;
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}
