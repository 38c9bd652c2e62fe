// The record model of a partial-derivative file, shared by every sweep: where
// each record of a well-formed file lies, which kind it is, the lines it adds
// to the table (composed here with snprintf, apart from the converter's own
// formatting), and how a reader must end on the file's first bytes.
#ifndef PARTIAL2TXT_TESTS_RECORDS_H
#define PARTIAL2TXT_TESTS_RECORDS_H

#include <cstddef>
#include <string>
#include <vector>

#include "reader/partial_reader.h"

namespace records {

// ---- The records of a well-formed file ----------------------------------------

enum class Kind { Station, Line1, Line2, Point };

struct Record {
    Kind kind;
    size_t block;        // its block, counted from 0
    size_t begin;        // offset of its leading marker
    size_t payload_end;  // offset of its trailing marker
    size_t end;          // offset just past its trailing marker
    std::string lines;   // what the table gains once the record passed its check
};

// The records of bytes, a file with markers of width W in the given byte order. Record sizes
// follow from the LINE2 fields, never from the markers; parsing stops before a record that
// the bytes do not hold whole, so a well-formed file gives records whose last end is its size.
std::vector<Record> parse(const std::string& bytes, int W, PartialByteOrder order);

// The lines of all records: the table of a well-formed file.
std::string table(const std::vector<Record>& recs);

// "rftn: 1\n" to "rftn: N\n".
std::string count_lines(size_t n);

// ---- How a reader ends on a cut file --------------------------------------------

struct End {
    PartialStatus status;  // what write_table returns
    std::string table;     // the lines of every record that passed its check
    size_t blocks;         // blocks read whole, each with its count line
    size_t record_offset;  // begin of the record concerned (the cut itself at a boundary)
};

// How write_table ends on the first cut bytes of the file of recs, read with markers of
// width W: a clean end at a block boundary, a silent one inside a station record's leading
// marker or name, "end of" inside any other record's marker or payload, and "read failed"
// in a trailing marker.
End end_of_cut(const std::vector<Record>& recs, size_t cut, int W);

// ---- Hand-built records ---------------------------------------------------------

// A marker of width W holding value, in the given byte order.
std::string marker(int W, unsigned long long value, PartialByteOrder order);
// Writes marker(W, value, order) over bytes at offset.
void put_marker(std::string& bytes, size_t offset, int W, unsigned long long value,
                PartialByteOrder order);
// A record: marker, payload, marker; the marker holds the payload's length.
std::string record(int W, const std::string& payload, PartialByteOrder order);
// 32-bit words (ints, or floats by their bits) as a payload in the given byte order.
std::string words(const std::vector<int>& values, PartialByteOrder order);
std::string floats(const std::vector<float>& values, PartialByteOrder order);

}  // namespace records

#endif
