// The three kinds of source a BlockIterator reads (a path, a binary file object, a buffer)
// and the reading of blocks from them.
#ifndef PARTIAL2TXT_PYTHON_SOURCES_H
#define PARTIAL2TXT_PYTHON_SOURCES_H

#include <pybind11/pybind11.h>

#include <memory>

#include "python/src/arena.h"
#include "python/src/errors.h"
#include "reader/partial_reader.h"

// ---- The iterator -----------------------------------------------------------------------

// One input read block by block: its source, the reader on it, and the name its errors give.
struct BlockIterator {
    bool bOpen = false;
    int fd = -1;
    Py_buffer view{};
    pybind11::object file;      // a file object, or the buffer's exporter
    pybind11::object fnRead;    // its readinto1, readinto, read1 or read
    bool bInto = false;         // fnRead fills a buffer given to it (readinto1, readinto)
    Pending pending;
    PartialReader reader{};
    pybind11::object name;      // for messages, OSError and .filename
    bool bBusy = false;         // a thread is reading with the interpreter lock released
    Arena* arena = nullptr;     // what the blocks' arrays are cut from, with huge pages

    BlockIterator() = default;
    BlockIterator(const BlockIterator&) = delete;
    BlockIterator& operator=(const BlockIterator&) = delete;
    ~BlockIterator();

    // Lets the input go (a path's descriptor is closed); with the interpreter lock held.
    void close_input();
};

// ---- Opening ----------------------------------------------------------------------------

// An iterator over source: a path (str, bytes, os.PathLike), an object with the buffer
// protocol, or a binary file object, tried in that order.  Raises OSError when a path
// cannot be opened (and ValueError for a path with a zero byte), BufferError for a buffer
// that is not contiguous, TypeError for a text-mode file object or anything else, and
// whatever a file object raises while its first bytes are read.
std::unique_ptr<BlockIterator> open_blocks(const pybind11::object& source);

// ---- Reading ----------------------------------------------------------------------------

// The next block, or None at the end of the input; raises on damage (after which the
// iterator is closed), RuntimeError while another thread reads it.
pybind11::object next_block(BlockIterator& it);
// Every block left; a FormatError carries those before the damage as .blocks.
pybind11::list read_all(BlockIterator& it);
// Stops reading; RuntimeError while another thread reads it.
void close_blocks(BlockIterator& it);

#endif
