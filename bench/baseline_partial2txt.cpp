// The straightforward conversion that partial2txt is measured against: the
// same records, checks and table, with one fprintf per line in the formats as
// written.  Same stream buffer sizes as partial2txt, so that the comparison is
// about composing the text.
//
//   baseline_partial2txt IN OUT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Bytes in each record marker. main must settle this before the first read_record call, which uses
// it for both markers.
int nMarker = 4;

[[noreturn]] void fail(const char* szWhat)
{
    fprintf(stderr, "baseline_partial2txt: %s\n", szWhat);
    exit(1);
}

// One record: leading marker, nPayload bytes, trailing marker equal to the leading one.
bool read_record(FILE* fin, void* payload, size_t nPayload)
{
    char lead[8] = {0};
    char trail[8] = {0};
    const size_t w = static_cast<size_t>(nMarker);
    // Too few bytes for a leading marker counts as the end of input; any shortfall after it ends
    // the process.
    if (fread(lead, 1, w, fin) != w)
        return false;
    if (fread(payload, 1, nPayload, fin) != nPayload || fread(trail, 1, w, fin) != w)
        fail("end of input inside a record");
    if (memcmp(lead, trail, w) != 0)
        fail("damaged record");
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: baseline_partial2txt IN OUT\n");
        return 2;
    }
    FILE* fin = fopen(argv[1], "rb");
    FILE* fout = fopen(argv[2], "w");
    if (fin == nullptr || fout == nullptr)
        fail("cannot open the files");
    setvbuf(fin, nullptr, _IOFBF, 1 << 20);
    setvbuf(fout, nullptr, _IOFBF, 1 << 20);

    char head[24] = {0};
    // The first record is an 8-byte name. With 8-byte markers its trailing marker starts at 8 + 8
    // = 16 and repeats bytes 0 to 7. With 4-byte markers the record ends at 16, where the next
    // one's marker, holding 28, differs from 8.
    if (fread(head, 1, sizeof(head), fin) == sizeof(head) && memcmp(head, head + 16, 8) == 0)
        nMarker = 8;
    // The probed bytes belong to the first record, so they must be read again.
    rewind(fin);

    char kstnm[8];
    struct {
        int i[6];
        float rayp;
    } line1;
    // Filled straight from a record, so field order and sizes must match the file's.
    struct {
        int nlow, nhgh, mmax, mmax2, invdep;
        float f[9];
    } line2;
    std::vector<float> values;
    while (read_record(fin, kstnm, sizeof(kstnm))) {
        int n = 8;
        // kstnm has no terminator, so its length is found here: "ABC" padded with five blanks
        // gives 3.
        while (n > 0 && kstnm[n - 1] == ' ')
            --n;
        n = static_cast<int>(strnlen(kstnm, static_cast<size_t>(n)));
        fprintf(fout, "station= %.*s\n", n, kstnm);
        if (!read_record(fin, &line1, sizeof(line1)) || !read_record(fin, &line2, sizeof(line2)))
            fail("end of input inside a block");
        // Both bounds are included: 1 to 10 gives 10 points. A count of zero or less is still
        // printed, but the loop below does not run.
        const int npts = line2.nhgh - line2.nlow + 1;
        fprintf(fout, "npts= %d\n", npts);
        fprintf(fout, "layers= %d\n", line2.mmax);
        fprintf(fout, "gaussalp= %f\n", static_cast<double>(line2.f[0]));
        fprintf(fout, "rayp= %f\n", static_cast<double>(line1.rayp));
        // Such a block keeps its header lines, and the next record is read as a station name.
        if ((line2.invdep != 0 && line2.invdep != 1) || line2.mmax < 0)
            continue;
        const int ibase = line2.invdep;
        const int mmax = line2.mmax;
        // Layer values come first, then three amplitudes: mmax 5 gives 8 floats, with the
        // amplitudes from index 5.
        values.resize(static_cast<size_t>(mmax) + 3);
        for (int i = 0; i < npts; ++i) {
            if (!read_record(fin, values.data(), values.size() * sizeof(float)))
                fail("end of input inside a block");
            const float* obspred = values.data() + mmax;
            fprintf(fout, "%d\t%g\t%g\t%g\n", i + ibase, static_cast<double>(obspred[0]),
                    static_cast<double>(obspred[1]), static_cast<double>(obspred[2]));
            for (int j = 0; j < mmax; ++j)
                fprintf(fout, "%d\t%g\n", j + ibase, static_cast<double>(values[j]));
        }
    }
    fclose(fout);
    fclose(fin);
    return 0;
}
