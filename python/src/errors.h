// The module's exceptions, and the one mapping of the reader's statuses onto them.
#ifndef PARTIAL2TXT_PYTHON_ERRORS_H
#define PARTIAL2TXT_PYTHON_ERRORS_H

#include <pybind11/pybind11.h>

#include "reader/partial_reader.h"

// ---- Exceptions kept across the reader -------------------------------------------------

// A Python exception raised inside a callback, kept until the reader has returned.
struct Pending {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    bool set() const { return type != nullptr; }
    void fetch() { PyErr_Fetch(&type, &value, &traceback); }
    [[noreturn]] void raise();
    void clear();
};

// ---- The exception types ----------------------------------------------------------------

// Makes FormatError, TruncatedError and RecordError and adds them to m; raises (through
// pybind11) when Python cannot make them.
void add_error_types(pybind11::module_& m);
// FormatError, the class that read() hands the blocks before the damage with.
PyObject* format_error_type();

// ---- Raising ----------------------------------------------------------------------------

// The reader's end st on the input called name: OSError with nErrno for PARTIAL_IO_ERROR,
// TruncatedError or RecordError (with .filename and .offset, the record at offset) for
// damage, MemoryError where memory ran out, RuntimeError for a status the module never
// meets.
[[noreturn]] void raise_status(PartialStatus st, const pybind11::object& name, long long offset,
                               int nErrno);
// OSError for errno nErrno on the file called name, its strerror followed by szHint (in
// parentheses) when that is given.
[[noreturn]] void raise_errno(int nErrno, const pybind11::object& name,
                              const char* szHint = nullptr);
// RuntimeError: a second thread asked an iterator that a first one is reading.
[[noreturn]] void raise_busy();

#endif
