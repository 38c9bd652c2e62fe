// Paths are read through a descriptor of the module's own, buffers in place and file
// objects through their read methods; blocks come out of any of them the same way.
#include "python/src/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "mystds/mystds.h"
#include "python/src/block.h"
#include "python/src/errors.h"
#include "python/src/rows.h"

namespace py = pybind11;

BlockIterator::~BlockIterator()
{
    close_input();
    pending.clear();
}

void BlockIterator::close_input()
{
    if (!bOpen)
        return;
    bOpen = false;
    partial_close(&reader);
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    if (view.obj != nullptr)
        PyBuffer_Release(&view);
    file = py::object();
    fnRead = py::object();
    arena_let_go(&arena);
}

namespace {

// Said where bytes fail as a path: users who hold a file's bytes meet this first.
const char* const kBytesAreAPath =
    "bytes are read as a path, as by open(): memoryview(data) reads the bytes themselves";

// The name in a file object's error: its name, and what to do when it is a text file.
[[noreturn]] void raise_text_mode(const py::object& name)
{
    throw py::type_error(
        py::str("partial2txt: {} is a file object in text mode: open the file with \"rb\" "
                "(binary), or give its path")
            .format(py::repr(name)));
}

// Runs the signal handlers after an interrupted wait: true to go on, false (the handler's
// exception kept in the iterator) to stop.
bool handlers_let_go_on(void* context)
{
    BlockIterator* it = static_cast<BlockIterator*>(context);
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() == 0)
        return true;
    it->pending.fetch();
    return false;
}

// A file object's bytes: its own read runs the signal handlers (PEP 475) and raises through
// them; whatever it raises ends the reading and is raised again by next().
ssize_t file_read(void* context, void* dst, size_t n)
{
    BlockIterator* it = static_cast<BlockIterator*>(context);
    py::gil_scoped_acquire acquire;
    try {
        if (it->bInto) {
            py::object view = py::reinterpret_steal<py::object>(
                PyMemoryView_FromMemory(static_cast<char*>(dst), static_cast<Py_ssize_t>(n), PyBUF_WRITE));
            if (!view)
                throw py::error_already_set();
            py::object got = it->fnRead(view);
            // The file object must not keep a view of memory that is the reader's.
            view.attr("release")();
            if (got.is_none()) {
                errno = EAGAIN;
                return -1;
            }
            return static_cast<ssize_t>(got.cast<long long>());
        }
        py::object got = it->fnRead(n);
        if (got.is_none()) {
            errno = EAGAIN;
            return -1;
        }
        if (py::isinstance<py::str>(got))
            raise_text_mode(it->name);
        Py_buffer data;
        if (PyObject_GetBuffer(got.ptr(), &data, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
        const size_t k = static_cast<size_t>(data.len);
        if (k <= n)
            memcpy(dst, data.buf, k);
        PyBuffer_Release(&data);
        return static_cast<ssize_t>(k);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::type_error& e) {
        e.set_error();
    } catch (py::cast_error&) {
        PyErr_SetString(PyExc_TypeError, "partial2txt: a file object's readinto returned no int");
    }
    it->pending.fetch();
    errno = EIO;
    return -1;
}

// What is left of a plain file opened with open(p, "rb") or open(p, "rb", buffering=0): its
// size past the position, which lets the reader read a block's records straight into an
// array of their size.  -1 for anything else, whose bytes the reader then claims as they
// arrive.
long long file_left(void* context)
{
    BlockIterator* it = static_cast<BlockIterator*>(context);
    py::gil_scoped_acquire acquire;
    try {
        const int fd = it->file.attr("fileno")().cast<int>();
        const long long pos = it->file.attr("tell")().cast<long long>();
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || pos < 0)
            return -1;
        return st.st_size > pos ? static_cast<long long>(st.st_size) - pos : 0;
    } catch (py::error_already_set&) {
        // Whatever fails here only costs the shortcut.
    } catch (py::cast_error&) {
    }
    return -1;
}

// A file object whose size and position say what it holds: io's own binary file of a
// path, not a subclass or a wrapper (gzip's fileno() is the compressed file's).
bool is_plain_file(const py::object& src)
{
    py::module_ io = py::module_::import("io");
    if (src.get_type().is(io.attr("FileIO")))
        return true;
    if (!src.get_type().is(io.attr("BufferedReader")))
        return false;
    py::object raw = py::getattr(src, "raw", py::none());
    return raw.get_type().is(io.attr("FileIO"));
}

// The name of a file object or buffer: its name where that is a str or bytes, else its type.
py::object source_name(const py::object& src)
{
    py::object name = py::getattr(src, "name", py::none());
    if (PyErr_Occurred())
        PyErr_Clear();
    if (py::isinstance<py::str>(name))
        return name;
    if (py::isinstance<py::bytes>(name)) {
        PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(name.ptr()),
                                                             PyBytes_GET_SIZE(name.ptr()));
        if (decoded == nullptr)
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(decoded);
    }
    return py::str("<{}>").format(py::str(src.get_type().attr("__name__")));
}

void open_path(BlockIterator* it, const py::object& path)
{
    const bool bBytes = py::isinstance<py::bytes>(path);
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) {
        if (!bBytes || !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        py::error_already_set cause;
        PyErr_Format(PyExc_ValueError, "partial2txt: %S: %s", cause.value().ptr(),
                     kBytesAreAPath);
        throw py::error_already_set();
    }
    auto bytesPath = py::reinterpret_steal<py::bytes>(encoded);
    // The name in messages comes from the very bytes opened: a path-like object is asked once.
    PyObject* decoded =
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
    if (decoded == nullptr)
        throw py::error_already_set();
    it->name = py::reinterpret_steal<py::object>(decoded);
    const char* szPath = PyBytes_AS_STRING(bytesPath.ptr());
    int nErrno = 0;
    {
        // Opening a FIFO waits for its writer, and the first read for its bytes.
        py::gil_scoped_release release;
        const int fd = retry_interrupted([&] { return ::open(szPath, O_RDONLY | O_CLOEXEC); },
                                         handlers_let_go_on, it);
        struct stat st;
        if (fd < 0) {
            nErrno = errno;
        } else if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            nErrno = EISDIR;
        } else {
            it->fd = fd;
            it->bOpen = true;
            partial_open_fd_interruptible(&it->reader, fd, handlers_let_go_on, it);
        }
    }
    if (it->pending.set()) {
        it->close_input();
        it->pending.raise();
    }
    if (!it->bOpen)
        raise_errno(nErrno, it->name, bBytes && nErrno == ENAMETOOLONG ? kBytesAreAPath : nullptr);
}

void open_buffer(BlockIterator* it, const py::object& src)
{
    if (PyObject_GetBuffer(src.ptr(), &it->view, PyBUF_SIMPLE) != 0) {
        // NumPy says ValueError where memoryview says BufferError: one error for both.
        if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        py::error_already_set cause;
        PyErr_Format(PyExc_BufferError,
                     "partial2txt: the buffer of a %s is not one contiguous run of bytes (%S)",
                     Py_TYPE(src.ptr())->tp_name, cause.value().ptr());
        throw py::error_already_set();
    }
    it->file = src;
    it->name = source_name(src);
    it->bOpen = true;
    partial_open_memory(&it->reader, it->view.buf, static_cast<size_t>(it->view.len));
}

void open_file(BlockIterator* it, const py::object& src)
{
    static const char* const kMethods[] = {"readinto1", "readinto", "read1", "read"};
    for (const char* szMethod : kMethods) {
        if (!py::hasattr(src, szMethod))
            continue;
        it->fnRead = src.attr(szMethod);
        it->bInto = strncmp(szMethod, "readinto", 8) == 0;
        break;
    }
    it->file = src;
    it->name = source_name(src);
    it->bOpen = true;
    const bool bPlain = is_plain_file(src);
    {
        py::gil_scoped_release release;
        const PartialSource source = {file_read, bPlain ? file_left : nullptr, it};
        partial_open_source(&it->reader, &source);
    }
    if (it->pending.set()) {
        it->close_input();
        it->pending.raise();
    }
}

bool is_path(const py::object& src)
{
    return py::isinstance<py::str>(src) || py::isinstance<py::bytes>(src) ||
           py::hasattr(src, "__fspath__");
}

bool is_file(const py::object& src)
{
    return py::hasattr(src, "readinto") || py::hasattr(src, "read");
}

bool is_text_file(const py::object& src)
{
    return py::isinstance(src, py::module_::import("io").attr("TextIOBase"));
}

}  // namespace

std::unique_ptr<BlockIterator> open_blocks(const py::object& src)
{
    auto it = std::make_unique<BlockIterator>();
    if (is_path(src))
        open_path(it.get(), src);
    else if (PyObject_CheckBuffer(src.ptr()))
        open_buffer(it.get(), src);
    else if (is_text_file(src))
        raise_text_mode(source_name(src));
    else if (is_file(src))
        open_file(it.get(), src);
    else
        throw py::type_error(
            py::str("partial2txt: the source must be a path (str, bytes or os.PathLike), a "
                    "binary file object (with readinto or read) or an object with the buffer "
                    "protocol (bytearray, memoryview, mmap), not {}")
                .format(py::str(src.get_type().attr("__name__"))));
    return it;
}

py::object next_block(BlockIterator& it)
{
    if (it.bBusy)
        raise_busy();
    if (!it.bOpen)
        return py::none();
    PartialReader* r = &it.reader;
    PointRows rows(&r->block, &it.pending, &it.arena);
    size_t nRows = 0;
    PartialStatus st;
    it.bBusy = true;
    {
        py::gil_scoped_release release;
        PartialBlockPart part;
        st = partial_read_block(r, &part);
        if (st == PARTIAL_OK)
            st = partial_read_block_points(r, grow_rows, &rows, &nRows);
    }
    it.bBusy = false;
    if (st == PARTIAL_OK) {
        py::array array = r->block.nPoints == 0 ? empty_rows(r->block) : rows_array(&rows, nRows);
        return py::cast(make_block(r->block, std::move(array)));
    }
    const long long offset = r->record_offset;
    const int nErrno = r->io_errno;
    it.close_input();
    if (it.pending.set())
        it.pending.raise();
    if (st == PARTIAL_END)
        return py::none();
    raise_status(st, it.name, offset, nErrno);
}

py::list read_all(BlockIterator& it)
{
    py::list out;
    try {
        for (py::object b = next_block(it); !b.is_none(); b = next_block(it))
            out.append(b);
    } catch (py::error_already_set& e) {
        if (e.matches(format_error_type()))
            e.value().attr("blocks") = out;
        throw;
    }
    return out;
}

void close_blocks(BlockIterator& it)
{
    if (it.bBusy)
        raise_busy();
    it.close_input();
}
