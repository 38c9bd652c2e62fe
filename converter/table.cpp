// The one-block call and the table of a whole input on a C stream, both through the line
// composition that the pipeline uses too.
#include "converter/table.h"

#include "converter/lines.h"

namespace {

void spill_to_stream(void* ctx, TextBuffer* text)
{
    if (text->n > 0)
        fwrite(text->data, 1, text->n, static_cast<FILE*>(ctx));
    // Emptying the buffer here keeps the next spill from writing the same text again.
    text->n = 0;
}

}  // namespace

bool read_partial_derivatives(PartialReader* reader, FILE* fout, PartialStatus* pEnd)
{
    char cbData[1 << 16];
    TextBuffer lines = {cbData, sizeof(cbData), 0, spill_to_stream, fout};
    PartialBlockPart part;
    PartialStatus st = partial_read_block(reader, &part);
    const PartialBlock& b = reader->block;
    // The status is checked only after the spill below, so a block that fails in a later record
    // still gets the lines of its sound ones.
    if (part >= PARTIAL_PART_STATION)
        put_station_line(lines, b);
    if (part == PARTIAL_PART_HEADER)
        put_header_lines(lines, b);
    spill_to_stream(fout, &lines);
    if (st != PARTIAL_OK) {
        *pEnd = st;
        return false;
    }
    for (long long i = 0; i < b.nPoints; ++i) {
        st = partial_read_point(reader);
        if (st != PARTIAL_OK) {
            *pEnd = st;
            return false;
        }
        // The index printed starts at the block's base: with index_base 1, i = 0 gives 1.
        put_point_lines(lines, static_cast<int>(i) + b.index_base, b.index_base, reader->values,
                        b.line2.mmax);
        // Spilling after each point means the early return above loses no finished line.
        spill_to_stream(fout, &lines);
    }
    *pEnd = PARTIAL_OK;
    return true;
}

PartialStatus write_table(PartialReader* reader, FILE* fout, FILE* fcount)
{
    // The descriptor -1 selects the stream fout, and nThreads 0 below keeps the conversion on the
    // calling thread.
    const TableDestination dest = {fout, -1, false};
    const TableOptions options = {0, 0, 0};
    return write_table_to(reader, dest, fcount, options).end;
}
