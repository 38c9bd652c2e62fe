// Every block of one input read straight into one padded (block, point, layers + 3) array,
// the layout of partial2txt.to_dataset, without a Block's array in between.
#ifndef PARTIAL2TXT_PYTHON_STACKED_H
#define PARTIAL2TXT_PYTHON_STACKED_H

#include <pybind11/pybind11.h>

// (blocks, point_records, records, name) of source (anything blocks() takes, or a
// BlockIterator, which is read to its end): the blocks' headers as Blocks without point
// records, the number of point records of each, and a float32 array of shape (blocks,
// points, layers + 3), sized by the largest block with point records, each block's records
// in its row and NaN beyond them.  check(name, blocks, points, layers, own bytes) is called
// whenever the shape grows, before the memory for it is asked for, and refuses by raising.
// Raises what next() of a BlockIterator raises.
pybind11::tuple read_stacked(const pybind11::object& source, const pybind11::object& check);

#endif
