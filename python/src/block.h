// A block as a Python value: its header, its point records as NumPy arrays, equality by
// content and a pickled form that loads on any machine.
#ifndef PARTIAL2TXT_PYTHON_BLOCK_H
#define PARTIAL2TXT_PYTHON_BLOCK_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

#include "reader/partial_reader.h"

struct Block {
    PartialBlock header;
    pybind11::str station;
    pybind11::array rows;  // (n, columns) float32, C-contiguous: the point records as in the file
    pybind11::array derivatives, obs, pred, res;
};

// ---- Making blocks ----------------------------------------------------------------------

// The block of header over rows, an (n, mmax + 3) float32 array it keeps; raises when the
// station name cannot be decoded.
std::unique_ptr<Block> make_block(const PartialBlock& header, pybind11::array rows);
// The block a bare Block.__new__ gives, which loading a pickle of version 2.0.0 then fills
// (__setstate__): no station name, LINE1 and LINE2 all zeros but nhgh -1, so the dr/dh
// layout with no point and no layer, as the reader would give such a header.
std::unique_ptr<Block> empty_block();
// A (0, mmax + 3) float32 array: the rows of a block without point records.
pybind11::array empty_rows(const PartialBlock& header);

// ---- Header fields ----------------------------------------------------------------------

// A field of the LINE1 or LINE2 record, by its offset in the payload.
struct Field {
    const char* szName;
    bool bLine2;
    size_t offset;
    bool bReal;
    const char* szDoc;
};
// Every field of the LINE1 and LINE2 records, in file order; nFields of them.
extern const Field kFields[];
extern const size_t nFields;

// The field's value: an int, or the float of the float32's value.
pybind11::object field_value(const Block& b, const Field& f);
// 'dr/db', 'dr/dh' or None, after invdep.
pybind11::object layout_name(const Block& b);
// 1, 0 or None, after invdep.
pybind11::object index_base(const Block& b);
// A new dict of every header field by name.
pybind11::dict header_dict(const Block& b);
// partial2txt.Block(station=..., layout=..., invdep=..., npts=..., layers=...).
pybind11::str block_repr(const Block& b);

// ---- Equality and pickling --------------------------------------------------------------

// Every header field by its bits (a NaN field equals itself), and every byte of the rows.
bool same_block(const Block& a, const Block& b);
// What pickle and copy make the block of: (restore, (state,)), whatever the protocol;
// restore is the package's _block_from_state, which calls block_from_state.
pybind11::tuple block_reduce(const Block& b);
// The block of a state that block_reduce gave; ValueError or TypeError for any other.
std::unique_ptr<Block> block_from_state(const pybind11::tuple& state);
// Block.__setstate__, by which pickles of version 2.0.0 load: b becomes the block of state,
// or stays as it was when block_from_state refuses the state.
void set_block_state(Block& b, const pybind11::tuple& state);

#endif
