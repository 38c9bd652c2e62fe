// partial2txt._partial2txt: the blocks of rftndr96's partial-derivative file as NumPy arrays,
// read by the converter's own reader with the converter's own checks, from a path, a binary
// file object or a buffer.  The package's __init__.py re-exports it.  This file is the
// module's face: its names, their docstrings, and which call goes where.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "python/src/block.h"
#include "python/src/errors.h"
#include "python/src/sources.h"
#include "python/src/stacked.h"

namespace py = pybind11;

#ifndef PARTIAL2TXT_VERSION
#error "PARTIAL2TXT_VERSION must be defined by the build, from the file VERSION"
#endif

namespace {

// Shared tail of the four array properties' docstrings. With 5 layers a point record is 8 floats,
// so neighbouring elements of obs lie 32 bytes apart: that stride is why the views are not
// C-contiguous.
const char* const kArrayNote =
    "  A writeable view into the block's one (n, layers + 3) array of point records, as\n"
    "they lie in the file (derivatives, then obs, pred, res): it is not C-contiguous, and\n"
    "writing into it changes the block (what == and pickle see) and no other array of any\n"
    "other block.  numpy.ascontiguousarray(x) or x.copy() gives an array of its own.";

std::string array_doc(const char* szWhat)
{
    return std::string(szWhat) + "\n\n" + kArrayNote;
}

// Blocks and iterators come from read() and blocks() alone: an object that __new__ made
// would have no block or reader behind it for its methods to serve.
void refuse_new(py::handle type, const char* szWhy)
{
    const std::string why = szWhy;
    // Python passes the class to __new__ as an explicit first argument; py::args takes it with
    // whatever else was given, so every call reaches the throw. Subclasses inherit the refusal.
    type.attr("__new__") = py::staticmethod(py::cpp_function(
        [why](py::args, py::kwargs) -> py::object { throw py::type_error(why); }));
}

// open_blocks() tests for a path, then a buffer, then a file object. So bytes are a path although
// they have the buffer protocol, and an mmap, which has read() too, is taken as a buffer.
const char* const kSourceDoc =
    "A source is one of three kinds:\n"
    "  a path (str, bytes or os.PathLike), opened and read from its first byte, and closed\n"
    "    again; bytes are a path, as with open(): memoryview(data) reads the bytes\n"
    "    themselves.  Pipes and FIFOs (/dev/stdin) are read as they arrive;\n"
    "  a binary file object (with readinto or read: open(p, \"rb\"), io.BytesIO,\n"
    "    gzip.open(p), sys.stdin.buffer), read forward from where it stands and left open;\n"
    "    its position then lies past what was read (read-ahead included);\n"
    "  an object with the buffer protocol (bytearray, memoryview, mmap, a NumPy array of\n"
    "    any dtype: any contiguous buffer), read in place from its first byte to its last\n"
    "    whatever its position, which is left as it was.\n";

// blocks_doc() refers to the first four entries by number, so an entry added, dropped or moved
// among them needs that sentence changed as well.
const char* const kRaisesDoc =
    "Raises:\n"
    "  TypeError: source is none of the three kinds, or a file object open in text mode.\n"
    "  BufferError: a buffer that is not one contiguous run of bytes.\n"
    "  ValueError: a path with a zero byte in it.\n"
    "  OSError (FileNotFoundError, PermissionError, IsADirectoryError, ...): a path that\n"
    "    cannot be opened, or a read of it that fails (with its errno).\n"
    "  TruncatedError (a FormatError, a ValueError): the input ends before a record is\n"
    "    complete; .filename and .offset say where.\n"
    "  RecordError (a FormatError, a ValueError): a damaged record.\n"
    "  MemoryError: no memory for point records that the input does hold.\n"
    "  RuntimeError: another thread is reading the same iterator.\n"
    "  whatever a file object's own read raises, KeyboardInterrupt and what a signal\n"
    "    handler raises while a read waits: as they are.\n";

std::string blocks_doc()
{
    return std::string(
               "blocks(source) -> BlockIterator\n\n"
               "An iterator over the blocks of source, read as they are asked for: each next()\n"
               "reads one block.  It yields every complete block before any damage, then\n"
               "raises; it lets its input go at the end, on an error, on close() or at the end\n"
               "of a with statement.\n\n") +
           kSourceDoc + "\nOpening raises the first four below; next() the others.\n" + kRaisesDoc;
}

std::string read_doc()
{
    return std::string(
               "read(source) -> list[Block]\n\n"
               "The list of all blocks of source.  On damage it raises a FormatError whose\n"
               ".blocks holds the complete blocks before it; the other errors carry none.\n\n") +
           kSourceDoc + "\n" + kRaisesDoc;
}

}  // namespace

PYBIND11_MODULE(_partial2txt, m)
{
    py::options options;
    // The functions' docstrings open with signatures written by hand, and pybind11 would otherwise
    // put its own above them. The setting lasts as long as the options object, here to the end of
    // the body.
    options.disable_function_signatures();
    m.doc() = "The reader behind the partial2txt package: see help(partial2txt).";
    m.attr("__version__") = PARTIAL2TXT_VERSION;

    // Comes before any function is bound: raise_status() and read_all() take the exception classes
    // from globals that are null until this call has filled them.
    add_error_types(m);

    py::class_<Block> block(m, "Block",
        "One block: a receiver function's header fields and point records.\n\n"
        "obs, pred, res: float32 arrays of shape (n,); derivatives: float32, shape\n"
        "(n, layers), row i holding point i's derivative for each layer; n is the number\n"
        "of point records.  They are writeable views of one (n, layers + 3) array, as the\n"
        "records lie in the file.  Blocks compare by content (==: every header field by its\n"
        "bits, and the records' bytes), pickle and copy; they are not hashable.  Blocks come\n"
        "from read() and blocks(): Block() raises TypeError.");
    block.attr("__module__") = "partial2txt";
    // Pickles of version 2.0.0 load as Block.__new__(Block), then __setstate__(state): the
    // bare object is a sound empty block, not one without a block behind it.
    py::handle blockType = block;
    // A handle counts no reference, so the function kept on the type does not hold the type alive
    // in turn. Objects made by py::cast() do not come through here, as pybind11 allocates them
    // itself.
    block.attr("__new__") = py::staticmethod(py::cpp_function(
        [blockType](const py::object& cls, py::args, py::kwargs) -> py::object {
            // Identity, not issubclass: py::cast() below yields a plain Block, so a Python
            // subclass asking for an instance of itself is refused and not handed the wrong class.
            if (!cls.is(blockType))
                throw py::type_error("partial2txt.Block cannot be made directly: blocks come "
                                     "from partial2txt.read() and partial2txt.blocks()");
            // A bare Block.__new__(Block) ends with this object. Block() goes on to __init__, and
            // since no constructor is bound, pybind11's default one raises the TypeError that the
            // docstring promises.
            return py::cast(empty_block());
        }));
    block.def_property_readonly("station", [](const Block& b) { return b.station; },
        "The station name (station record, 8 characters) as the table prints it: without\n"
        "its trailing blanks, up to its first zero byte, decoded as Latin-1.");
    block.def_property_readonly("npts", [](const Block& b) { return b.header.npts; },
        "nhgh - nlow + 1: the points of the block's window, as the table's \"npts=\" line\n"
        "prints it (point records follow only in the dr/db and dr/dh layouts).");
    block.def_property_readonly("layers", [](const Block& b) { return b.header.line2.mmax; },
        "mmax: the number of layers, as the table's \"layers=\" line prints it.");
    block.def_property_readonly("index_base", &index_base,
        "The first point and layer index in the table: 1 for invdep 1 (dr/db), 0 for\n"
        "invdep 0 (dr/dh), else None.");
    block.def_property_readonly("layout", &layout_name,
        "'dr/db' for invdep 1, 'dr/dh' for invdep 0, else None.");
    for (size_t i = 0; i < nFields; ++i) {
        // The getter outlives the loop, so it captures a pointer into kFields by value; the table
        // must stay in place as long as the module does.
        const Field* pf = &kFields[i];
        block.def_property_readonly(pf->szName,
                                    [pf](const Block& b) { return field_value(b, *pf); },
                                    pf->szDoc);
    }
    block.def_property_readonly("header", &header_dict,
        "Every header field by name, as a new dict: station, layout, npts, layers,\n"
        "index_base, then every field of the LINE1 and LINE2 records in file order;\n"
        "pandas.DataFrame([b.header for b in blocks]) is the table of headers.");
    // array_doc() returns a temporary whose c_str() is good until the end of this statement; that
    // is enough, as pybind11 copies the docstring while it defines the property.
    block.def_property_readonly("derivatives", [](const Block& b) { return b.derivatives; },
        array_doc("float32 array of shape (n, layers): row i holds point i's derivative for\n"
                  "each layer, in layer order (dr/db or dr/dh, after layout).").c_str());
    block.def_property_readonly("obs", [](const Block& b) { return b.obs; },
        array_doc("float32 array of shape (n,): each point's observed amplitude.").c_str());
    block.def_property_readonly("pred", [](const Block& b) { return b.pred; },
        array_doc("float32 array of shape (n,): each point's predicted amplitude.").c_str());
    block.def_property_readonly("res", [](const Block& b) { return b.res; },
        array_doc("float32 array of shape (n,): each point's residual amplitude.").c_str());
    block.def("__repr__", &block_repr);
    block.def("__eq__", [](const Block& a, const py::object& other) -> py::object {
        // other is a plain object so that a value of any type gets here. NotImplemented lets
        // Python ask the other operand and then fall back to identity: block == 3 is False and
        // raises nothing.
        if (!py::isinstance<Block>(other))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        // By bits, as the class docstring has it: a NaN equals a NaN of the same bits, and 0.0
        // differs from -0.0, both unlike NumPy's ==.
        return py::bool_(same_block(a, other.cast<const Block&>()));
    });
    block.def("__ne__", [](const Block& a, const py::object& other) -> py::object {
        if (!py::isinstance<Block>(other))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        // Through same_block() like __eq__, so that a change of the rule there keeps the two
        // operators opposites.
        return py::bool_(!same_block(a, other.cast<const Block&>()));
    });
    // A hash would have to agree with ==, yet a write into the arrays changes what == sees, and a
    // block in a set would be lost. With None, hash(block) raises TypeError.
    block.attr("__hash__") = py::none();
    block.def("__reduce__", &block_reduce,
        "__reduce__() -> tuple\n\nWhat pickle and copy make the block of, for every protocol.");
    // Under its own name: pybind11 takes a function named __setstate__ for a constructor,
    // which does nothing on a block that exists (and Block.__new__ gives one that does).
    block.attr("__setstate__") = py::cpp_function(&set_block_state, py::name("_set_state"),
        py::is_method(block), py::arg("state"),
        "__setstate__(state) -> None\n\nLoads a pickle of version 2.0.0: the block becomes the "
        "block of state;\nValueError or TypeError, the block unchanged, for a damaged state.");
    // A pickle names the function that rebuilds its object by module and name, so this one must
    // stay at module level under this name for stored pickles to load.
    m.def("_block_from_state", &block_from_state, py::arg("state"),
          "_block_from_state(state) -> Block\n\nThe block of a pickled state (Block.__reduce__).");

    // pybind11 holds the object in a std::unique_ptr, which is what open_blocks() returns: Python
    // takes over the iterator itself, and when the last reference goes, its destructor closes the
    // input.
    py::class_<BlockIterator> iterator(m, "BlockIterator",
        "The blocks of one input, read as they are asked for; made by blocks().");
    iterator.attr("__module__") = "partial2txt";
    refuse_new(iterator, "partial2txt.BlockIterator cannot be made directly: "
                         "partial2txt.blocks(source) makes one");
    // __iter__ and __enter__ return a reference to an object Python already has; pybind11 finds
    // the instance registered for that address, so iter(it) is it and nothing is copied.
    iterator
        .def("__iter__", [](BlockIterator& it) -> BlockIterator& { return it; })
        .def("__next__", [](BlockIterator& it) {
            py::object b = next_block(it);
            // None stands for an input that has just ended or was closed before. With damage in
            // the third block, next() gives two blocks, raises on the third call and stops the
            // iteration on the fourth, since next_block() closes the input before raising.
            if (b.is_none())
                throw py::stop_iteration();
            return b;
        })
        .def("close", &close_blocks,
             "close() -> None\n\nStops reading: a path's file is closed; a file object or "
             "buffer is let go\n(a file object stays open: it is the caller's).")
        .def("__reduce__", [](const BlockIterator&) -> py::object {
            // Said here: pickle's own way for protocols 0 and 1 would make pybind11's base
            // class, which aborts the interpreter.
            throw py::type_error("cannot pickle a partial2txt.BlockIterator: it reads one "
                                 "input; pickle its blocks, or what names the input");
        })
        .def("__enter__", [](BlockIterator& it) -> BlockIterator& { return it; })
        .def("__exit__", [](BlockIterator& it, py::args) {
            // Closing while another thread is inside the reader would take the descriptor or
            // buffer from under it. close() raises then; here an error would replace the one
            // leaving the with block, so the input stays open until its end, a later close() or
            // the destructor.
            if (!it.bBusy)
                it.close_input();
        })
        .def("__repr__", [](const BlockIterator& it) {
            return py::str("partial2txt.BlockIterator(name={!r}, marker_width={}, "
                           "byteorder={!r}, closed={})")
                .format(it.name, it.reader.ByteNo,
                        it.reader.order == PARTIAL_BIG_ENDIAN ? "big" : "little",
                        it.bOpen ? "False" : "True");
        })
        .def_property_readonly("name", [](const BlockIterator& it) { return it.name; },
            "The path, a file object's name, or '<type>' for a source without a name.")
        .def_property_readonly("closed", [](const BlockIterator& it) { return !it.bOpen; },
            "True once the input was read to its end, met damage, or was closed.")
        .def_property_readonly("marker_width",
                               [](const BlockIterator& it) { return it.reader.ByteNo; },
                               "The record-marker width detected: 4 or 8 bytes.")
        .def_property_readonly("byteorder", [](const BlockIterator& it) {
            return it.reader.order == PARTIAL_BIG_ENDIAN ? "big" : "little";
        }, "The input's byte order as detected: 'little' or 'big'.");

    // The input is opened by this call, so a missing file raises here and not at the first next().
    m.def("blocks", [](const py::object& source) { return open_blocks(source); },
          py::arg("source"), blocks_doc().c_str());
    m.def("read", [](const py::object& source) {
        // This iterator is never given to Python: it is destroyed on the way out, by return or
        // exception, and its destructor closes an input that next_block() has not closed already.
        std::unique_ptr<BlockIterator> it = open_blocks(source);
        return read_all(*it);
    }, py::arg("source"), read_doc().c_str());
    // source may be a BlockIterator, so it is passed on unopened. With 4 layers the array's last
    // axis is 7 long, and in a stack 5 points wide a block of 3 records has NaN at points 3 and 4.
    m.def("_read_stacked", &read_stacked, py::arg("source"), py::arg("check"),
          "_read_stacked(source, check) -> (blocks, point_records, records, name)\n\n"
          "Every block of source (what blocks() takes, or a BlockIterator, read to its end)\n"
          "for to_dataset: the headers as Blocks without point records, the number of point\n"
          "records of each, and one float32 array of shape (blocks, points, layers + 3), each\n"
          "block's records in its row, NaN beyond them; check(name, blocks, points, layers,\n"
          "own_bytes) is called as the shape grows, before its memory is claimed, and refuses\n"
          "it by raising.  Raises what read() raises, FormatErrors without .blocks.");
}
